/*
 * Turns Markdown replies into plain text, cuts long text into pieces of limited length, and holds
 * small helpers for ids and addresses. markdown_to_plain_text runs a fixed chain of regex
 * replacements, each working on the result of the one before, so their order matters. chunk_text
 * either cuts straight at the limit or collects paragraphs into a running piece, and asks
 * paragraph_cut where to split a paragraph that is too long. Lengths are measured in the caller's
 * TextUnit, while positions inside the code are byte offsets. The functions share no changing
 * state.
 */
#include "weixin_sdk/utils.h"

#include <algorithm>
#include <stdexcept>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::weixin {

namespace {

using utils::Regex;
using utils::py_strip;

}  // namespace

std::string markdown_to_plain_text(std::string_view text) {
    using utils::kMultiline;
    // The patterns are static, so each is compiled once, on the first call, and reused afterwards.
    static const Regex fenced(R"(```[^\n]*\n?([\s\S]*?)```)");
    static const Regex inline_code(R"(`([^`]+)`)");
    static const Regex image(R"(!\[[^\]]*\]\([^)]*\))");
    static const Regex link(R"(\[([^\]]+)\]\([^)]*\))");
    static const Regex table_separator(R"(^\|[\s:|-]+\|$)", kMultiline);
    static const Regex table_row(R"(^\|(.+)\|$)", kMultiline);
    static const Regex bold_stars(R"(\*\*([^*]+)\*\*)");
    static const Regex bold_underscores(R"(__([^_]+)__)");
    static const Regex italic_star(R"(\*([^*]+)\*)");
    static const Regex italic_underscore(R"(_([^_]+)_)");
    static const Regex strike(R"(~~([^~]+)~~)");
    static const Regex heading(R"(^#+\s*)", kMultiline);
    static const Regex quote(R"(^>\s*)", kMultiline);
    static const Regex rule(R"(^[\-*_]{3,}\s*$)", kMultiline);
    static const Regex blank_lines(R"(\n{3,})");

    // Fences go before inline code, whose pattern would otherwise pair up backticks of the fence
    // itself. The rest of the opening line, such as a language name, is dropped with the fence.
    std::string out = fenced.sub(text, [](const utils::RegexMatch& m) { return py_strip(m.str(1)); });
    out = inline_code.sub(out, R"(\1)");
    // Images must go before links: the link pattern also matches the tail of "![a](u)" and would
    // leave "!a" behind.
    out = image.sub(out, "");
    out = link.sub(out, R"(\1)");
    // The separator line goes first because it also matches table_row, which would keep its dashes
    // as cells.
    out = table_separator.sub(out, "");
    // Each cell is stripped and the cells are joined with two spaces: "| a | b |" gives the inner
    // text " a | b " and then "a  b".
    out = table_row.sub(out, [](const utils::RegexMatch& m) {
        std::string joined;
        std::string_view inner = *m.group(1);
        std::size_t start = 0;
        bool first = true;
        for (;;) {
            const auto bar = inner.find('|', start);
            const auto cell = inner.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
            if (!first) joined += "  ";
            joined += py_strip(cell);
            first = false;
            if (bar == std::string_view::npos) break;
            start = bar + 1;
        }
        return joined;
    });
    // Double markers go before single ones; the italic pattern applied to "**a**" would take only
    // the inner pair and leave "*a*".
    out = bold_stars.sub(out, R"(\1)");
    out = bold_underscores.sub(out, R"(\1)");
    out = italic_star.sub(out, R"(\1)");
    out = italic_underscore.sub(out, R"(\1)");
    out = strike.sub(out, R"(\1)");
    out = heading.sub(out, "");
    out = quote.sub(out, "");
    out = rule.sub(out, "");
    // Runs last, since the lines emptied by the steps above leave their newlines behind.
    out = blank_lines.sub(out, "\n\n");
    return py_strip(out);
}

namespace {

// Byte offset of unit position `index` (code points as utils::cp_cut counts them).
std::size_t unit_offset(std::string_view text, std::size_t index, utils::TextUnit unit) {
    if (unit == utils::TextUnit::utf8_bytes) return std::min(index, text.size());
    return utils::cp_cut(text, index).size();
}

// Where a paragraph longer than `limit` is cut: after a sentence end (". ", "? ", "! ") that starts at
// unit position limit - 1 down to limit / 2 + 1, the highest first, when the cut falls between
// grapheme clusters; else as far as the limit allows without splitting one.
std::size_t paragraph_cut(std::string_view para, std::size_t limit, utils::TextUnit unit) {
    // The sentence-end characters are ASCII: their byte positions stand for their unit positions.
    const std::size_t high = unit_offset(para, limit - 1, unit);
    // With a limit of 10 the punctuation is looked for from position 9 down to 6. A hit at 9 cuts
    // after 11 units, but the last of these is the space that emit strips, so the piece still has
    // 10.
    const std::size_t low = unit_offset(para, limit / 2 + 1, unit);
    for (std::size_t i = high; i >= low && i > 0; --i) {
        if (i + 1 < para.size() && para[i + 1] == ' ' && (para[i] == '.' || para[i] == '?' || para[i] == '!') &&
            utils::is_grapheme_boundary(para, i + 2))
            return i + 2;
        if (i == low) break;
    }
    return utils::grapheme_head(para, limit, unit);
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t limit, bool respect_paragraphs, utils::TextUnit unit) {
    // A limit of 0 would also make limit - 1 wrap around in paragraph_cut.
    if (limit < 1) throw std::invalid_argument("chunk_text: limit must be at least 1");
    // This early return skips both stripping and UTF-8 repair; an empty text gives one empty
    // piece.
    if (utils::text_length(text, unit) <= limit) return {std::string(text)};
    // Pieces go out as they are: a stray byte becomes a replacement character, never half a one.
    std::string valid;
    // `valid` is declared outside this block because `text` becomes a view into it and is used
    // until the end.
    if (!utils::is_valid_utf8(text)) {
        valid = utils::to_valid_utf8(text);
        text = valid;
    }

    std::vector<std::string> chunks;
    if (!respect_paragraphs) {
        // The loop ends only if grapheme_head takes at least one byte from a non-empty text.
        while (!text.empty()) {
            const std::size_t n = utils::grapheme_head(text, limit, unit);
            chunks.emplace_back(text.substr(0, n));
            text.remove_prefix(n);
        }
        return chunks;
    }

    const auto emit = [&](std::string_view piece) { chunks.emplace_back(utils::py_strip_view(piece)); };
    // The "\n\n" that joins two paragraphs counts two units either way.
    std::string current;
    std::size_t current_length = 0;
    for (std::size_t start = 0; start <= text.size();) {
        const auto at = text.find("\n\n", start);
        std::string_view para = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        // One past the end stops the loop; a text that ends in a blank line still yields a last,
        // empty paragraph.
        start = at == std::string_view::npos ? text.size() + 1 : at + 2;

        std::size_t para_length = utils::text_length(para, unit);
        if (para_length > limit) {
            // What was collected goes out first, so the pieces keep the order of the text.
            if (!current.empty()) {
                emit(current);
                current.clear();
            }
            while (para_length > limit) {
                const std::size_t cut = paragraph_cut(para, limit, unit);
                emit(para.substr(0, cut));
                para = utils::py_strip_view(para.substr(cut));
                para_length = utils::text_length(para, unit);
            }
            // The tail is not sent yet: following short paragraphs may still join it.
            current = std::string(para);
            current_length = para_length;
        } else if (!current.empty()) {
            // With a limit of 10, paragraphs of 3 and 5 units join (3 + 2 + 5 = 10); a further one
            // of 4 would make 16, so it starts a new piece.
            if (current_length + 2 + para_length <= limit) {
                current += "\n\n";
                current += para;
                current_length += 2 + para_length;
            } else {
                emit(current);
                current = std::string(para);
                current_length = para_length;
            }
        } else {
            current = std::string(para);
            current_length = para_length;
        }
    }
    if (!current.empty()) emit(current);
    return chunks;
}

std::string truncate_string(std::string_view s, std::size_t max_length, std::string_view suffix) {
    return utils::grapheme_truncate(s, max_length, suffix);
}

std::string generate_short_id(std::string_view prefix) {
    // The first 8 characters of a UUID stand before its first hyphen, so they are hexadecimal
    // digits only.
    return std::string(prefix) + "_" + utils::uuid4().substr(0, 8);
}

bool is_remote_url(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

// Whatever lacks the two prefixes counts as local, including an empty string and other schemes.
bool is_local_file_path(std::string_view path) { return !is_remote_url(path); }

std::string normalize_weixin_user_id(std::string_view raw_id) {
    // An "@" at any position counts as complete; an empty id comes back as the suffix alone.
    if (raw_id.find('@') != std::string_view::npos) return std::string(raw_id);
    return std::string(raw_id) + std::string(WEIXIN_USER_ID_SUFFIX);
}

}  // namespace tovalin::weixin
