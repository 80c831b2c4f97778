#include "gui/widgets/chat_content.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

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
    // A long list goes on with its next item: a list laid out whole has no space between its items.
    if (MarkdownContainers{}.feed(first_line).item) {
        MarkdownContainers list;
        for (const std::string_view l : before) list.feed(l);
        if (list.outermost_list()) return 0;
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
        utils::Regex(R"(^#{1,6}\s+)"),      utils::Regex(R"(^\s*[-*+]\s+)"), utils::Regex(R"(^\s*\d+\.\s+)"),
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

std::vector<InlineSegment> inline_segments(std::string_view piece) {
    using Kind = InlineSegment::Kind;
    static const std::pair<utils::Regex, Kind> rules[] = {
        {utils::Regex(R"(`(.*?)`)"), Kind::Code},       {utils::Regex(R"(\*\*(.*?)\*\*)"), Kind::Bold},
        {utils::Regex(R"(\*(.*?)\*)"), Kind::Italic},   {utils::Regex(R"(<b>(.*?)</b>)"), Kind::Bold},
        {utils::Regex(R"(<i>(.*?)</i>)"), Kind::Italic},
    };
    std::vector<InlineSegment> segments{{Kind::Plain, std::string(piece)}};
    for (const auto& [re, kind] : rules) {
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
    // The quotes and lists of the Markdown outside code boxes: a block never ends inside one, but for a
    // long list, which may end before one of its own items and goes on in the next block.
    MarkdownContainers containers;
    if (!fence && from.list_marker) containers.resume_list(from.list_marker, from.list_next);
    long first_number = 0;       // the number the block's first item shows instead of its own (0: its own)
    bool blank_in_open = false;  // a blank line came inside a list: whether the list goes on, the next line tells
    const auto cut = [&](std::size_t end, std::string suffix, char list_marker = 0, long list_next = 0) {
        const std::string_view source = text.substr(start, end - start);
        std::string body = first_number ? with_first_item_number(source, first_number) : std::string(source);
        out.finished.push_back({source, prefix + body + suffix, !prefix.empty(), !suffix.empty()});
        start = end;
        chars = 0;
        prefix.clear();
        content_seen = false;
        first_number = 0;
        blank_in_open = false;
        containers = MarkdownContainers{};
        // Only a code piece's cut leaves its block open (a block's own closing line ends the fence first).
        if (fence) {
            out.tail_point = {end, opening, closing};
        } else {
            out.tail_point = {end, {}, {}, list_marker, list_next};
            if (list_marker) containers.resume_list(list_marker, list_next);
        }
    };
    for (std::size_t nl = text.find('\n', line); nl != std::string_view::npos; nl = text.find('\n', line)) {
        const std::string_view content = text.substr(line, nl - line);
        const auto first = content.find_first_not_of(" \t\r");
        const bool blank = first == std::string_view::npos;
        const std::size_t line_start = line;
        line = nl + 1;
        const std::size_t line_chars = utils::cp_length(text.substr(line_start, line - line_start));
        if (fence) {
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
        if (read.fence && read.fence_depth == 0 && read.fence_char == '`') {
            // The text before a code block is a block of its own: the code box starts at its fence.
            if (content_seen) cut(line_start, {});
            containers = MarkdownContainers{};
            chars += line_chars;
            content_seen = true;
            in_table = false;
            fence = true;
            opening = std::string(text.substr(line_start, line - line_start));
            const std::string_view marker = content.substr(first);
            closing = std::string(content.substr(0, first)) +
                      std::string(marker.substr(0, marker.find_first_not_of('`'))) + "\n";
            continue;
        }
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
            cut(line_start, {}, list_marker, list_marker ? read.ordinal : 0);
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
        if (!table_row && !containers.open() && chars >= kMarkdownBlockChars) cut(line, {});
        // A long quote ends at a blank line of its own, between two of its paragraphs; the next block
        // quotes on.
        else if (read.blank && containers.only_a_quote_open() && chars >= kListPieceChars) cut(line, {});
    }
    // The last line has not ended, but after a blank line in a list its first characters may tell
    // already that the list ended before it: text further left than the list's items, and no item of
    // it. The list's block is finished then, so that a final text without a last line end is laid out
    // in the blocks it streamed in.
    if (!fence && blank_in_open && line < text.size()) {
        int column = 0;
        std::size_t at = line;
        for (; at < text.size() && (text[at] == ' ' || text[at] == '\t'); ++at) column = text[at] == '\t' ? (column / 4 + 1) * 4 : column + 1;
        const bool may_be_item = at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '-' ||
                                                      text[at] == '+' || text[at] == '*' || text[at] == '\r');
        if (at < text.size() && !may_be_item && column < containers.outermost_item_column()) cut(line, {});
    }
    out.tail_source = text.substr(start);
    out.tail_continues_code = !prefix.empty();
    out.tail = prefix + (first_number ? with_first_item_number(out.tail_source, first_number) : std::string(out.tail_source));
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
        const auto add = [&](const std::string& text, bool continues, bool goes_on) {
            if (auto code = fenced_code(text)) {
                blocks.push_back({Kind::Code, std::move(code->code), code_language_label(code->language), {}, continues, goes_on});
            } else {
                blocks.push_back({Kind::Markdown, text, {}, {}});
            }
        };
        for (const auto& block : split.finished) add(block.text, block.continues_code, block.code_goes_on);
        if (!split.tail.empty() || blocks.empty()) add(split.tail, split.tail_continues_code, false);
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
