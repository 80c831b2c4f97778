#include "gui/widgets/chat_content.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "gui/i18n/i18n.h"
#include "gui/i18n/py_format.h"
#include "gui/modules/theme_palette.h"
#include "gui/widgets/markdown_containers.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "<br/>"; break;
            default: out += c;
        }
    }
    return out;
}

// A line (without its indentation) that closes a fence opened with `closing`'s backticks: at least as
// many backticks and nothing else.
bool closes_fence(std::string_view line, std::string_view closing) {
    const std::size_t ticks = std::count(closing.begin(), closing.end(), '`');
    const std::size_t after = line.find_first_not_of('`');
    const std::size_t count = after == std::string_view::npos ? line.size() : after;
    return count >= ticks && (after == std::string_view::npos || line.find_first_not_of(" \t\r", after) == std::string_view::npos);
}

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// An ATX heading: up to three blanks, one to six "#", then a blank or the line's end.
bool heading_line(std::string_view line) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || indent > 3) return false;
    const std::size_t hashes = line.find_first_not_of('#', indent);
    const std::size_t count = (hashes == std::string_view::npos ? line.size() : hashes) - indent;
    return count >= 1 && count <= 6 && (hashes == std::string_view::npos || line[hashes] == ' ' || line[hashes] == '\t' ||
                                        line[hashes] == '\r');
}

bool table_line(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '|';
}

}  // namespace

int markdown_block_gap(std::string_view previous, std::string_view next) {
    const std::vector<std::string_view> before = split_lines(previous);
    const std::vector<std::string_view> after = split_lines(next);
    const auto last = std::find_if(before.rbegin(), before.rend(), [](std::string_view l) { return !blank_line(l); });
    const auto first = std::find_if(after.begin(), after.end(), [](std::string_view l) { return !blank_line(l); });
    const std::string_view last_line = last == before.rend() ? std::string_view() : *last;
    const std::string_view first_line = first == after.end() ? std::string_view() : *first;
    if (heading_line(first_line)) return kHeadingGap;
    // A long list goes on with its next item: a list laid out whole has no space between its items (but
    // for a loose one). Another list after it stands apart.
    MarkdownContainers next_list;
    if (next_list.feed(first_line).item) {
        MarkdownContainers list;
        for (const std::string_view l : before) list.feed(l);
        const auto* open = list.outermost_list();
        if (open && open->marker == next_list.outermost_list()->marker) return open->loose ? kParagraphGap : 0;
    }
    // A blank line ends `previous` when its last line (after its final line end) is blank too.
    const bool blank_after = before.size() >= 3 && before.back().empty() && blank_line(before[before.size() - 2]);
    const bool blank_before = after.size() >= 2 && blank_line(after.front());
    // A long quote cut between two of its paragraphs keeps the space between them.
    if (last_line.find_first_not_of("> \t\r") == std::string_view::npos && !last_line.empty() && first_line.starts_with(">"))
        return kParagraphGap;
    if (!blank_after && !blank_before && !table_line(last_line) && !table_line(first_line)) return 0;
    return heading_line(last_line) ? kUnderHeadingGap : kParagraphGap;
}

int markdown_table_columns(std::string_view block) {
    for (std::string_view line : split_lines(block)) {
        if (blank_line(line)) continue;
        if (!table_line(line)) return 0;
        line = line.substr(line.find('|') + 1);
        const std::size_t end = line.find_last_not_of(" \t\r");
        if (end != std::string_view::npos && line[end] == '|') line = line.substr(0, end);
        return static_cast<int>(std::count(line.begin(), line.end(), '|')) + 1;
    }
    return 0;
}

std::string_view streamed_part(std::string_view block) {
    if (markdown_table_columns(block) == 0) {
        const std::size_t first = block.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && block.substr(first).starts_with("```")) return block;  // code
        // A last line (no line end yet) of a marker alone, or digits that may become one, after any ">".
        const std::size_t last = block.rfind('\n') + 1;  // 0 when there is no line end
        std::size_t at = last;
        while (at < block.size() && (block[at] == ' ' || block[at] == '>' || block[at] == '\t')) ++at;
        std::size_t digits = at;
        while (digits < block.size() && digits - at < 9 && block[digits] >= '0' && block[digits] <= '9') ++digits;
        std::size_t end = digits;
        if (digits > at && end < block.size() && (block[end] == '.' || block[end] == ')')) ++end;
        else if (digits == at && end < block.size() && (block[end] == '-' || block[end] == '+' || block[end] == '*')) ++end;
        const bool marker_only = end > at && block.find_first_not_of(" \t\r", end) == std::string_view::npos;
        return marker_only ? block.substr(0, last) : block;
    }
    const std::size_t last_end = block.rfind('\n');
    if (last_end == std::string_view::npos) return {};
    const std::string_view whole = block.substr(0, last_end + 1);
    // The header and the line under it (a long table's other rows need no look).
    int lines = 0;
    for (std::size_t at = 0; at < whole.size() && lines < 2;) {
        const std::size_t end = whole.find('\n', at);
        lines += blank_line(whole.substr(at, end - at)) ? 0 : 1;
        at = end + 1;
    }
    return lines >= 2 ? whole : std::string_view{};
}

bool looks_like_markdown(std::string_view text) {
    static const utils::Regex patterns[] = {
        utils::Regex(R"(^#{1,6}\s+)"),      utils::Regex(R"(^\s*[-*+]\s+)"), utils::Regex(R"(^\s*\d+[.)]\s+)"),
        utils::Regex(R"(^>\s*)"),           utils::Regex(R"(\[.*?\]\(.*?\))"), utils::Regex(R"(^\s*\|)"),
        utils::Regex(R"(^\s*---\s*$)"),     utils::Regex(R"(^\s*```\w*\s*$)"),
    };
    for (const auto line : split_lines(text)) {
        for (const auto& p : patterns) {
            if (p.search(line)) return true;
        }
    }
    return false;
}

bool has_inline_marks(std::string_view piece) {
    return piece.find('`') != std::string_view::npos || piece.find('*') != std::string_view::npos ||
           piece.find("<b>") != std::string_view::npos || piece.find("<i>") != std::string_view::npos;
}

namespace {

// The code point that ends just before `at` (0 at the start: the start of the text counts as a blank).
char32_t code_point_before(std::string_view text, std::size_t at) {
    if (at == 0) return 0;
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::u32string cps = utils::utf8_to_u32(text.substr(start, at - start));
    return cps.empty() ? 0 : cps.back();
}

// The code point that starts at `at` (0 at the end).
char32_t code_point_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    std::size_t end = at + 1;
    while (end < text.size() && end - at < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::u32string cps = utils::utf8_to_u32(text.substr(at, end - at));
    return cps.empty() ? 0 : cps.front();
}

// Unicode white space as Markdown reads it; 0 stands for the text's start or end.
bool md_whitespace(char32_t c) {
    return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ASCII punctuation and the Unicode punctuation a chat meets (general, CJK and full-width).
bool md_punctuation(char32_t c) {
    if (c < 0x80) return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
    return c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 || c == 0xB7 || c == 0xBB || c == 0xBF || (c >= 0x2010 && c <= 0x2027) ||
           (c >= 0x2030 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003) || (c >= 0x3008 && c <= 0x3011) ||
           (c >= 0x3014 && c <= 0x301F) || c == 0x30FB || (c >= 0xFF01 && c <= 0xFF0F && c != 0xFF04 && c != 0xFF0B) ||
           (c >= 0xFF1A && c <= 0xFF20 && c != 0xFF1C && c != 0xFF1D && c != 0xFF1E) || (c >= 0xFF3B && c <= 0xFF3F && c != 0xFF3E) ||
           c == 0xFF5B || c == 0xFF5D || (c >= 0xFF5F && c <= 0xFF65);
}

// The runs of "*" in plain text read as CommonMark reads them: a run opens emphasis when it is
// left-flanking (not followed by white space, and not by punctuation unless white space or
// punctuation comes before it), closes it when right-flanking (the mirror), and an opener and a closer
// that could each do both pair only when their lengths do not add up to a multiple of three. Two
// characters of a pair are strong, one is emphasis; the rest stay "*" as written. So "2 * 3 * 4" keeps
// its stars, and "*a*" is emphasis.
std::vector<InlineSegment> emphasis_segments(std::string_view text) {
    using Kind = InlineSegment::Kind;
    struct Run {
        std::size_t at = 0;      // where the run starts in `text`
        std::size_t length = 0;  // as written
        std::size_t left = 0;    // not used by any pair yet
        bool can_open = false;
        bool can_close = false;
        std::vector<int> opens;   // from outside in: +2 strong, +1 emphasis
        std::vector<int> closes;  // from inside out
    };
    // Code spans first: a backtick and the next one on its line, nothing inside them a mark.
    std::vector<std::pair<std::size_t, std::size_t>> code_spans;  // from the opening backtick to after the closing one
    for (std::size_t i = text.find('`'); i != std::string_view::npos; i = text.find('`', i)) {
        const std::size_t close = text.find_first_of("`\n", i + 1);
        if (close == std::string_view::npos || text[close] == '\n') {
            ++i;
            continue;
        }
        code_spans.emplace_back(i, close + 1);
        i = close + 1;
    }
    std::vector<Run> runs;
    std::size_t span = 0;
    for (std::size_t i = text.find('*'); i != std::string_view::npos; i = text.find('*', i)) {
        while (span < code_spans.size() && code_spans[span].second <= i) ++span;
        if (span < code_spans.size() && code_spans[span].first < i) {
            i = code_spans[span].second;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] == '*') ++end;
        if (span < code_spans.size() && code_spans[span].first < end) end = code_spans[span].first;
        const char32_t before = code_point_before(text, i);
        const char32_t after = code_point_at(text, end);
        const bool left = !md_whitespace(after) && (!md_punctuation(after) || md_whitespace(before) || md_punctuation(before));
        const bool right = !md_whitespace(before) && (!md_punctuation(before) || md_whitespace(after) || md_punctuation(after));
        runs.push_back({i, end - i, end - i, left, right, {}, {}});
        i = end;
    }
    // The runs that may still open, linked backwards (a run used up, or enclosed by a pair, leaves the
    // chain: each is looked at a bounded number of times), and the lowest run an opener is looked for
    // from, by the closer's kind (whether it can open, its length modulo three): below it the search
    // found nothing before.
    std::vector<long> previous(runs.size(), -1);
    long last_opener = -1;
    long openers_bottom[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
    for (std::size_t c = 0; c < runs.size(); ++c) {
        Run& closer = runs[c];
        while (closer.can_close && closer.left > 0) {
            long& bottom = openers_bottom[closer.can_open ? 1 : 0][closer.length % 3];
            long o = last_opener;
            for (; o > bottom; o = previous[static_cast<std::size_t>(o)]) {
                const Run& opener = runs[static_cast<std::size_t>(o)];
                const bool odd_match = (opener.can_close || closer.can_open) && (opener.length + closer.length) % 3 == 0 &&
                                       !(opener.length % 3 == 0 && closer.length % 3 == 0);
                if (!odd_match) break;
            }
            if (o <= bottom) {
                bottom = static_cast<long>(c) - 1;
                break;
            }
            Run& opener = runs[static_cast<std::size_t>(o)];
            const std::size_t use = opener.left >= 2 && closer.left >= 2 ? 2 : 1;
            opener.left -= use;
            closer.left -= use;
            opener.opens.insert(opener.opens.begin(), static_cast<int>(use));
            closer.closes.push_back(static_cast<int>(use));
            // The runs between the pair leave the chain (nothing outside it pairs with them), and so
            // does the opener once used up.
            last_opener = opener.left > 0 ? o : previous[static_cast<std::size_t>(o)];
        }
        if (closer.can_open && closer.left > 0) {
            previous[c] = last_opener;
            last_opener = static_cast<long>(c);
        }
    }
    std::vector<InlineSegment> out;
    int strong = 0;
    int emphasis = 0;
    const auto add = [&](std::string_view piece) {
        if (piece.empty()) return;
        const Kind kind = strong > 0 ? Kind::Bold : emphasis > 0 ? Kind::Italic : Kind::Plain;
        if (!out.empty() && out.back().kind == kind) out.back().text += piece;
        else out.push_back({kind, std::string(piece)});
    };
    const auto mark = [&](int use, int step) { (use == 2 ? strong : emphasis) += step; };
    // The text between the runs, with its code spans.
    std::size_t at = 0;
    std::size_t next_span = 0;
    const auto add_up_to = [&](std::size_t end) {
        for (; next_span < code_spans.size() && code_spans[next_span].second <= end; ++next_span) {
            const auto [from, to] = code_spans[next_span];
            add(text.substr(at, from - at));
            out.push_back({Kind::Code, std::string(text.substr(from + 1, to - from - 2))});
            at = to;
        }
        add(text.substr(at, end - at));
        at = end;
    };
    for (const Run& run : runs) {
        add_up_to(run.at);
        // A closer's pairs take the characters nearest the text before it; an opener's the nearest
        // after it. What no pair took stays literal on the outer side.
        for (const int use : run.closes) mark(use, -1);
        const std::size_t used_closing = std::accumulate(run.closes.begin(), run.closes.end(), std::size_t{0},
                                                         [](std::size_t sum, int use) { return sum + static_cast<std::size_t>(use); });
        add(text.substr(run.at + used_closing, run.left));
        for (const int use : run.opens) mark(use, +1);
        at = run.at + run.length;
    }
    add_up_to(text.size());
    return out;
}

}  // namespace

std::vector<InlineSegment> inline_segments(std::string_view piece) {
    using Kind = InlineSegment::Kind;
    // Code spans and "*" emphasis as Markdown reads them, then the HTML tags in what is left plain.
    static const std::pair<utils::Regex, Kind> tags[] = {
        {utils::Regex(R"(<b>(.*?)</b>)"), Kind::Bold},
        {utils::Regex(R"(<i>(.*?)</i>)"), Kind::Italic},
    };
    std::vector<InlineSegment> segments = emphasis_segments(piece);
    for (const auto& [re, kind] : tags) {
        std::vector<InlineSegment> next;
        for (auto& seg : segments) {
            if (seg.kind != Kind::Plain) {
                next.push_back(std::move(seg));
                continue;
            }
            const auto parts = re.split(seg.text);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i % 2 == 0) {
                    if (!parts[i].empty()) next.push_back({Kind::Plain, parts[i]});
                } else {
                    next.push_back({kind, parts[i]});
                }
            }
        }
        segments = std::move(next);
    }
    return segments;
}

std::string inline_segments_html(const std::vector<InlineSegment>& segments) {
    using Kind = InlineSegment::Kind;
    std::string html = "<span style=\"white-space: pre-wrap;\">";
    for (const auto& seg : segments) {
        const std::string text = html_escape(seg.text);
        switch (seg.kind) {
            case Kind::Plain: html += text; break;
            case Kind::Bold: html += "<b>" + text + "</b>"; break;
            case Kind::Italic: html += "<i>" + text + "</i>"; break;
            case Kind::Code:
                html += "<code style=\"font-family: 'Consolas', 'Monaco', monospace; color: " +
                        palette_hex("ORANGE_300") + "; background-color: " + palette_hex("GREY_900") + ";\">&#160;" +
                        text + "&#160;</code>";
                break;
        }
    }
    return html + "</span>";
}

namespace {

// Where a paragraph line longer than kMostLineBytes may end a block before its end: after the first
// blank (or CJK full stop or comma) past that length that a letter follows, so that what goes on in the
// next block reads as the same paragraph's text (never as a list item, a heading or a quote). npos for
// a shorter line, one that is no paragraph text, or no such break yet.
std::size_t soft_break(std::string_view line) {
    if (line.size() <= kMostLineBytes) return std::string_view::npos;
    const auto first = static_cast<unsigned char>(line.front());
    if (!std::isalpha(first) && first < 0x80) return std::string_view::npos;
    const auto letter = [&](std::size_t at) {
        if (at >= line.size()) return false;
        const auto c = static_cast<unsigned char>(line[at]);
        return std::isalpha(c) || c >= 0xE3;  // an ASCII letter, or a CJK character's lead byte
    };
    for (std::size_t at = kMostLineBytes; at + 1 < line.size(); ++at) {
        if (line[at] == ' ' && letter(at + 1)) return at + 1;
        if (line.compare(at, 3, "\u3002") == 0 || line.compare(at, 3, "\uFF0C") == 0) {
            if (letter(at + 3)) return at + 3;
        }
    }
    return std::string_view::npos;
}

// The columns of the blanks a line starts with (a tab goes on to the next multiple of four).
int leading_columns(std::string_view line) {
    int column = 0;
    for (const char c : line) {
        if (c == ' ') ++column;
        else if (c == '\t') column = (column / 4 + 1) * 4;
        else break;
    }
    return column;
}

// `line` without the blanks of its first `columns` columns.
std::string_view dedented(std::string_view line, int columns) {
    int column = 0;
    std::size_t at = 0;
    while (at < line.size() && column < columns && (line[at] == ' ' || line[at] == '\t')) {
        column = line[at] == '\t' ? (column / 4 + 1) * 4 : column + 1;
        ++at;
    }
    return line.substr(at);
}

// The list items open after the lines read, as levels under `base` (whose text starts `base_column`
// columns in): where each item's text starts, and its list's marker and next number.
std::vector<MarkdownLevel> levels_under(std::vector<MarkdownLevel> base, int base_column, const MarkdownContainers& containers) {
    for (const auto& item : containers.open_items()) base.push_back({base_column + item.column, item.marker, item.next});
    return base;
}

}  // namespace

MarkdownBlocks split_markdown_blocks(std::string_view text, const MarkdownSplitPoint& from) {
    MarkdownBlocks out;
    out.tail_point = from;
    std::size_t start = std::min(from.offset, text.size());
    std::size_t line = start;
    std::size_t chars = 0;     // characters from `start` to `line`
    bool content_seen = false; // the block has more than blank lines (blank lines alone lay out as a gap)
    bool in_table = false;     // the last line was a table row
    bool fence = !from.opening.empty();
    std::string opening = from.opening;  // the opening line of the fence we are in, its line end included
    std::string closing = from.closing;  // the line that closes it ("```" as indented as the opening)
    std::string prefix = from.opening;   // the current block's opening fence line, when it continues a code block
    // Inside list items whose text goes on after a code box (or after a cut of a block that grew too
    // long inside them): the items' levels, the text's lines without the items' indentation (read as
    // Markdown of its own, drawn indented as far as the items' text), and the block's lines so read.
    std::vector<MarkdownLevel> levels = from.levels;
    const auto dedent = [&levels] { return levels.empty() ? 0 : levels.back().column; };
    std::string body_text;
    // The quotes and lists of the Markdown outside code boxes: a block never ends inside one, but for a
    // long list, which may end before one of its own items and goes on in the next block.
    MarkdownContainers containers;
    if (!fence && from.list_marker) containers.resume_list(from.list_marker, from.list_next);
    long first_number = 0;       // the number the block's first item shows instead of its own (0: its own)
    bool blank_in_open = false;  // a blank line came inside a list: whether the list goes on, the next line tells
    // Ends the block at `end`; the next goes on at `levels_after` (those of this one by default).
    const auto cut = [&](std::size_t end, std::string suffix, char list_marker = 0, long list_next = 0,
                         const std::vector<MarkdownLevel>* levels_after = nullptr) {
        const std::string_view source = text.substr(start, end - start);
        const std::string_view read = levels.empty() ? source : std::string_view(body_text);
        std::string body = first_number ? with_first_item_number(read, first_number) : std::string(read);
        out.finished.push_back({source, prefix + body + suffix, !prefix.empty(), !suffix.empty(), static_cast<int>(levels.size())});
        start = end;
        chars = 0;
        prefix.clear();
        body_text.clear();
        content_seen = false;
        first_number = 0;
        blank_in_open = false;
        containers = MarkdownContainers{};
        if (levels_after) levels = *levels_after;
        // Only a code piece's cut leaves its block open (a block's own closing line ends the fence first).
        if (fence) {
            out.tail_point = {end, opening, closing, 0, 0, levels};
        } else {
            out.tail_point = {end, {}, {}, list_marker, list_next, levels};
            if (list_marker) containers.resume_list(list_marker, list_next);
        }
    };
    // A line further left than the items' text: the items it is not in have ended. The block ends
    // before it, and the list it may go on goes on with its number.
    const auto leave_items = [&](std::size_t line_start, int column) {
        std::vector<MarkdownLevel> outer = levels;
        MarkdownLevel list;
        while (!outer.empty() && outer.back().column > column) {
            list = outer.back();
            outer.pop_back();
        }
        fence = false;
        if (content_seen) {
            cut(line_start, {}, list.marker, list.next, &outer);
        } else {
            levels = outer;
            body_text.clear();
            containers = MarkdownContainers{};
            containers.resume_list(list.marker, list.next);
            out.tail_point = {start, {}, {}, list.marker, list.next, levels};
        }
    };
    // A code box or a table in list items: the block before ends, and the next goes on in the items
    // open (their text without their indentation); answers the line so read.
    const auto enter_items = [&](std::size_t line_start, std::string_view raw) {
        const std::vector<MarkdownLevel> inner = levels_under(levels, dedent(), containers);
        if (content_seen) {
            cut(line_start, {}, 0, 0, &inner);
        } else {
            levels = inner;
            body_text.clear();
            containers = MarkdownContainers{};
            out.tail_point = {start, {}, {}, 0, 0, levels};
        }
        return dedented(raw, dedent());
    };
    const auto open_fence = [&](std::string_view content, std::size_t line_chars) {
        containers = MarkdownContainers{};
        chars += line_chars;
        content_seen = true;
        in_table = false;
        fence = true;
        const std::size_t first = content.find_first_not_of(" \t");
        opening = std::string(content) + "\n";
        const std::string_view marker = content.substr(first);
        closing = std::string(content.substr(0, first)) + std::string(marker.substr(0, marker.find_first_not_of('`'))) + "\n";
    };
    while (true) {
        const std::size_t nl = text.find('\n', line);
        // A paragraph line too long for one layout (a paragraph written without a line end) ends a
        // block at a soft break in it, and the rest of it goes on in the next.
        std::size_t soft = std::string_view::npos;
        if (!fence && !in_table && levels.empty() && !containers.open())
            soft = soft_break(text.substr(line, nl == std::string_view::npos ? std::string_view::npos : nl - line));
        if (nl == std::string_view::npos && soft == std::string_view::npos) break;
        const std::string_view raw = text.substr(line, soft != std::string_view::npos ? soft : nl - line);
        const std::size_t line_start = line;
        line = soft != std::string_view::npos ? line + soft : nl + 1;
        const std::size_t line_chars = utils::cp_length(text.substr(line_start, line - line_start));
        if (!levels.empty() && raw.find_first_not_of(" \t\r") != std::string_view::npos && leading_columns(raw) < dedent())
            leave_items(line_start, leading_columns(raw));
        std::string_view content = dedented(raw, dedent());
        auto first = content.find_first_not_of(" \t\r");
        const bool blank = first == std::string_view::npos;
        const auto keep_line = [&] {
            if (!levels.empty()) body_text.append(content).append("\n");
        };
        if (fence) {
            keep_line();
            chars += line_chars;
            if (!blank && content.substr(first).starts_with("```") && closes_fence(content.substr(first), closing)) {
                fence = false;
                cut(line, {});
            } else if (chars >= kCodePieceChars) {
                cut(line, closing);
                prefix = opening;
            }
            continue;
        }
        const std::uint64_t outer = containers.outermost();
        MarkdownContainers::Line read = containers.feed(content);
        if (read.fence && read.fence_char == '`' && (read.fence_depth == 0 || (!read.item && containers.only_lists_open()))) {
            // The text before a code block is a block of its own: the code box starts at its fence. A
            // fence in a list item makes a box indented as far as the item's text, which goes on after it.
            if (read.fence_depth > 0) {
                content = enter_items(line_start, raw);
            } else if (content_seen) {
                cut(line_start, {});
            }
            keep_line();
            open_fence(content, line_chars);
            continue;
        }
        if (!blank && !read.item && read.text_at < content.size() && content[read.text_at] == '|' && containers.open() &&
            containers.only_lists_open() && !containers.in_code()) {
            // A table in a list item is a block of its own, as far in as the item's text.
            content = enter_items(line_start, raw);
            first = content.find_first_not_of(" \t\r");
            read = containers.feed(content);
        }
        keep_line();
        const bool goes_on = outer != 0 && containers.outermost() == outer;
        // A table is a block of its own, also without a blank line around it: it is laid out at the
        // width its columns need and scrolls sideways in a narrow bubble, the text around it does not.
        const bool table_row = !blank && content[first] == '|' && !containers.open();
        bool cut_before = !blank && content_seen && ((blank_in_open && !goes_on) || table_row != in_table);
        char list_marker = 0;
        if (!cut_before && read.outermost_item && read.sibling && chars >= kListPieceChars) {
            // A long list goes on in the next block from this item, which shows its own number there.
            cut_before = true;
            list_marker = containers.outermost_list()->marker;
        }
        if (cut_before) {
            if (!levels.empty()) body_text.resize(body_text.size() - content.size() - 1);
            cut(line_start, {}, list_marker, list_marker ? read.ordinal : 0);
            keep_line();
            read = containers.feed(content);
        }
        // A block that goes on with a long list shows its first item's number in the whole list.
        if (line_start == start && read.item && read.ordinal && with_first_item_number(content, read.ordinal) != content)
            first_number = read.ordinal;
        chars += line_chars;
        in_table = table_row;
        const bool had_content = content_seen;
        if (blank) {
            // A blank line ends a block, unless it lies inside a list (or code in one), which the next
            // line may go on with.
            if (had_content && !containers.open()) cut(line, {});
            else if (had_content) blank_in_open = true;
            continue;
        }
        content_seen = true;
        blank_in_open = false;
        if (soft != std::string_view::npos) {
            cut(line, {});
        } else if (!table_row && !containers.open() && chars >= kMarkdownBlockChars) {
            cut(line, {});
        } else if (read.blank && containers.only_a_quote_open() && chars >= kListPieceChars) {
            // A long quote ends at a blank line of its own, between two of its paragraphs; the next
            // block quotes on.
            cut(line, {});
        } else if (containers.open() && !containers.in_code() && chars >= kMostOpenBlockChars) {
            // Nothing else ends a block that has grown this long inside lists or quotes (one item
            // holding pages, or nesting a hostile text made deep): it ends here, and its items' text
            // goes on in the next block, which quotes on where it was in quotes.
            const std::vector<MarkdownLevel> inner =
                containers.only_lists_open() ? levels_under(levels, dedent(), containers) : levels;
            cut(line, {}, 0, 0, &inner);
        }
    }
    // The last line has not ended, but its first characters may tell already that it lies further left
    // than the items' text it would go on, or that a list ended before it (after a blank line in the
    // list: text further left than the list's items, and no item of it). The block before it is
    // finished then, so that a final text without a last line end is laid out in the blocks it
    // streamed in.
    std::string_view last = text.substr(line);
    if (!levels.empty() && last.find_first_not_of(" \t\r") != std::string_view::npos && leading_columns(last) < dedent())
        leave_items(line, leading_columns(last));
    last = dedented(last, dedent());
    if (!fence && blank_in_open && !last.empty()) {
        const int column = leading_columns(last);
        const std::size_t at = last.find_first_not_of(" \t");
        const bool may_be_item = at != std::string_view::npos && (std::isdigit(static_cast<unsigned char>(last[at])) || last[at] == '-' ||
                                                                  last[at] == '+' || last[at] == '*' || last[at] == '\r');
        if (at != std::string_view::npos && !may_be_item && column < containers.outermost_item_column()) cut(line, {});
    }
    out.tail_source = text.substr(start);
    out.tail_continues_code = !prefix.empty();
    out.tail_indent = static_cast<int>(levels.size());
    const std::string read = levels.empty() ? std::string(out.tail_source) : body_text + std::string(last);
    out.tail = prefix + (first_number ? with_first_item_number(read, first_number) : read);
    return out;
}

std::optional<FencedCode> fenced_code(std::string_view block) {
    const std::vector<std::string_view> lines = split_lines(block);
    std::size_t i = 0;
    const auto is_blank = [](std::string_view l) { return l.find_first_not_of(" \t\r") == std::string_view::npos; };
    while (i < lines.size() && is_blank(lines[i])) ++i;
    if (i == lines.size()) return std::nullopt;
    const std::string_view open = lines[i];
    const std::size_t indent = open.find_first_not_of(" \t");
    if (!open.substr(indent).starts_with("```")) return std::nullopt;
    const std::string_view marker = open.substr(indent);
    const std::size_t ticks = marker.find_first_not_of('`') == std::string_view::npos ? marker.size() : marker.find_first_not_of('`');
    std::string_view info = marker.substr(ticks);
    const auto info_start = info.find_first_not_of(" \t");
    info = info_start == std::string_view::npos ? std::string_view{} : info.substr(info_start);
    FencedCode out;
    out.language = std::string(info.substr(0, info.find_first_of(" \t\r{")));
    std::string code;
    bool closed = false;
    for (++i; i < lines.size(); ++i) {
        const std::string_view l = lines[i];
        const auto f = l.find_first_not_of(" \t");
        if (f != std::string_view::npos && closes_fence(l.substr(f), marker.substr(0, ticks))) {
            closed = true;
            ++i;
            break;
        }
        // The code lines lose the opening fence's indentation (a fence inside a list item).
        std::size_t drop = 0;
        while (drop < indent && drop < l.size() && l[drop] == ' ') ++drop;
        code += l.substr(drop);
        code += '\n';
    }
    if (closed) {
        for (; i < lines.size(); ++i) {
            if (!is_blank(lines[i])) return std::nullopt;  // text after the fence: not a code block alone
        }
    }
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    out.code = std::move(code);
    return out;
}

std::vector<ContentBlock> build_message_content(std::string_view text) {
    using Kind = ContentBlock::Kind;
    if (looks_like_markdown(text)) {
        const MarkdownBlocks split = split_markdown_blocks(text);
        std::vector<ContentBlock> blocks;
        blocks.reserve(split.finished.size() + 1);
        const auto add = [&](const std::string& text, bool continues, bool goes_on, int indent) {
            if (auto code = fenced_code(text)) {
                blocks.push_back({Kind::Code, std::move(code->code), code_language_label(code->language), {}, continues, goes_on, indent});
            } else {
                blocks.push_back({Kind::Markdown, text, {}, {}, false, false, indent});
            }
        };
        for (const auto& block : split.finished) add(block.text, block.continues_code, block.code_goes_on, block.indent);
        if (!split.tail.empty() || blocks.empty()) add(split.tail, split.tail_continues_code, false, split.tail_indent);
        // A piece cut just before the closing fence holds no code: the box ends with the piece before.
        for (std::size_t i = 1; i < blocks.size();) {
            if (blocks[i].kind == Kind::Code && blocks[i].continues && !blocks[i].goes_on && blocks[i].text.empty()) {
                blocks[i - 1].goes_on = false;
                blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        return blocks;
    }

    static const utils::Regex fence(R"(```(\w*)\n(.*?)```)", utils::kDotAll);
    const auto parts = fence.split(text);
    std::vector<ContentBlock> blocks;
    for (std::size_t i = 0; i < parts.size(); i += 3) {
        const std::string piece = py_strip(parts[i]);
        if (!piece.empty()) {
            if (has_inline_marks(piece)) {
                blocks.push_back({Kind::Rich, piece, {}, inline_segments(piece)});
            } else {
                blocks.push_back({Kind::Text, piece, {}, {}});
            }
        }
        if (i + 2 < parts.size()) {
            const std::string code = py_strip(parts[i + 2]);
            if (!code.empty()) blocks.push_back({Kind::Code, code, code_language_label(parts[i + 1]), {}});
        }
    }
    if (blocks.empty()) blocks.push_back({Kind::Text, std::string(text), {}, {}});
    return blocks;
}

std::string whole_code(const std::vector<ContentBlock>& blocks, std::size_t index) {
    if (index >= blocks.size()) return {};
    std::size_t first = index;
    while (first > 0 && blocks[first].continues && blocks[first - 1].kind == ContentBlock::Kind::Code) --first;
    std::string code = blocks[first].text;
    for (std::size_t i = first; i + 1 < blocks.size() && blocks[i].goes_on; ++i) code += "\n" + blocks[i + 1].text;
    return code;
}

int bubble_width(std::string_view text, int max_width) {
    long long width = 40;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        char32_t cp = 0;
        if (len == 3 && i + 3 <= text.size()) {
            cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(text[i + 2]) & 0x3F);
        }
        width += (cp >= 0x4E00 && cp <= 0x9FFF) ? 16 : 8;
        i += std::min(len, text.size() - i);
    }
    width = std::max<long long>(width, 120);
    return static_cast<int>(std::min<long long>(width, max_width));
}

std::string format_time_of_day(const std::optional<std::chrono::hh_mm_ss<std::chrono::minutes>>& time) {
    if (!time) return {};
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(time->hours().count()),
                  static_cast<int>(time->minutes().count()));
    return buf;
}

std::string format_metadata(const MessageMeta& meta) {
    std::vector<std::string> parts;
    if (!meta.is_user && !meta.model_name.empty()) parts.push_back(meta.model_name);
    if (auto time = format_time_of_day(meta.time); !time.empty()) parts.push_back(time);
    if (!meta.is_user && (meta.steps || meta.duration_seconds)) {
        std::vector<std::string> details;
        if (meta.steps) details.push_back(tp("chat.footer_steps", *meta.steps));
        if (meta.duration_seconds) {
            const double d = *meta.duration_seconds;
            char buf[64];
            if (d < 1.0) {
                std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(std::llround(d * 1000.0)));
            } else {
                std::snprintf(buf, sizeof buf, "%.1fs", d);
            }
            details.emplace_back(buf);
        }
        std::string joined;
        for (std::size_t i = 0; i < details.size(); ++i) joined += (i ? ", " : "") + details[i];
        parts.push_back("(" + joined + ")");
    }
    if (!meta.is_user && meta.delivery == "not_delivered") parts.push_back(t("chat.footer_not_delivered"));
    if (!meta.is_user && meta.delivery == "unknown") parts.push_back(t("chat.footer_delivery_unknown"));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "-" : "") + parts[i];
    return out;
}

std::string code_language_label(std::string_view language) {
    std::string out(language);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out.empty() ? std::string("text") : out;
}

bool is_openable_link(std::string_view url) {
    static const utils::Regex scheme(R"(^\s*([A-Za-z][A-Za-z0-9+.\-]*):)");
    const auto m = scheme.search(url);
    if (!m) return false;
    std::string s = m->str(1);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "http" || s == "https" || s == "mailto";
}

}  // namespace tovalin::gui
