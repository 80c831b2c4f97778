/*
 * Turns a web page into Markdown by parsing it with Gumbo and walking the tree. html_to_markdown()
 * at the end drives the work: markup nested too deeply bypasses the parser and goes through
 * text_without_tags(), and the rest is parsed so that find_first() can pick the node to write out.
 * Converter recurses from that node, convert() choosing the Markdown by tag and children() joining
 * the pieces. Block pieces bring their own line breaks, often more than needed, and the last pass
 * folds the excess. Nodes and attribute strings belong to the parse output, which must outlive the
 * conversion.
 */
#include "builtin/tools/html_to_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace {

// Deeper nesting than this is read as plain text, so a hostile page cannot exhaust the stack.
constexpr int kMaxDepth = 256;
// Compared with the result of estimated_nesting(): a page at exactly 2000 is still parsed, one at
// 2001 is not.
constexpr std::size_t kMaxParsedNesting = 2000;

// ASCII blanks only, whatever the locale. The bytes of a UTF-8 non-breaking space do not match, so
// collapse_ws() leaves that character in place.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds each run of blanks to one space: "a \n\t b" becomes "a b". A run at either end shrinks to
// one space instead of vanishing, because that space may be all that separates a word from the
// emphasised word next to it.
std::string collapse_ws(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_ws = false;
    for (char c : text) {
        if (is_ws(c)) {
            if (!in_ws) out += ' ';
            in_ws = true;
        } else {
            out += c;
            in_ws = false;
        }
    }
    return out;
}

// Elements dropped together with everything below them. convert(), plain_text() and find_first()
// share this list, so a tag added here disappears from the Markdown, from flattened text and from
// the search for the main content; only the head element is still walked by find_first().
bool removed_tag(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NAV: case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_ASIDE: case GUMBO_TAG_HEADER:
        // Never visible content either.
        case GUMBO_TAG_HEAD: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_SVG:
        case GUMBO_TAG_IFRAME: case GUMBO_TAG_CANVAS: case GUMBO_TAG_SELECT: case GUMBO_TAG_BUTTON:
            return true;
        default:
            return false;
    }
}

// Elements set apart by empty lines but without a marker of their own. convert() asks only after
// its switch, so headings, lists, tables and quotes, which write their own line breaks, need no
// entry here.
bool block_tag(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN:
        case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_FORM: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
        case GUMBO_TAG_DD: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_CAPTION:
            return true;
        default:
            return false;
    }
}

// Null when the attribute is missing, an empty string when it is present without a value; callers
// test for both. The text belongs to the parse tree and must not be kept beyond it.
const char* attribute(const GumboNode* node, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    return a ? a->value : nullptr;
}

// Every line of `text` after the first prefixed with `indent`.
std::string indent_following_lines(std::string_view text, std::string_view indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

// Holds no data: position and mode travel as arguments, `depth` bounding the recursion and
// `in_pre` telling whether blanks must be kept as written.
class Converter {
public:
    // Inline results keep their outer blanks so that neighbours join correctly, while block
    // results start and end with line breaks. An empty string means the node leaves no trace.
    // Comments and other node types not listed in the first switch end that way.
    std::string convert(const GumboNode* node, int depth, bool in_pre) {
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                return in_pre ? std::string(node->v.text.text) : collapse_ws(node->v.text.text);
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
            case GUMBO_NODE_DOCUMENT:
                break;
            default:
                return {};
        }
        // Must come before the tag is read: `v` is a union, and a document node has no element
        // part.
        if (node->type == GUMBO_NODE_DOCUMENT) return children(node, depth, in_pre);
        const GumboTag tag = node->v.element.tag;
        if (removed_tag(tag)) return {};
        // Checked before any further descent, so recursion stops here and the whole remaining
        // subtree is flattened by the loop in plain_text().
        if (depth > kMaxDepth) return collapse_ws(plain_text(node));

        switch (tag) {
            case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
            case GUMBO_TAG_H6: {
                // Relies on Gumbo numbering H1 to H6 consecutively: H3 is two past H1, so 1 + 2
                // gives "###".
                const int level = 1 + static_cast<int>(tag - GUMBO_TAG_H1);
                // A heading has to fit on one line. Folding turns a line break inside it, written
                // as "  \n", into a single blank.
                const std::string text = utils::trimmed(collapse_ws(children(node, depth, false)));
                if (text.empty()) return {};
                return "\n\n" + std::string(static_cast<std::size_t>(level), '#') + " " + text + "\n\n";
            }
            case GUMBO_TAG_BR:
                // Two blanks before the line end are Markdown's hard break; preformatted text
                // needs only the newline.
                return in_pre ? "\n" : "  \n";
            case GUMBO_TAG_HR:
                return "\n\n---\n\n";
            case GUMBO_TAG_A: {
                const std::string text = utils::trimmed(children(node, depth, in_pre));
                const char* href = attribute(node, "href");
                if (text.empty()) return {};
                // Without a target that makes sense outside the page (none, empty, a script, or a
                // fragment of the same page) only the link's words are kept.
                if (!href || !*href || std::string_view(href).rfind("javascript:", 0) == 0 || href[0] == '#')
                    return text;
                return "[" + text + "](" + std::string(href) + ")";
            }
            case GUMBO_TAG_IMG: {
                const char* src = attribute(node, "src");
                if (!src || !*src) return {};
                const char* alt = attribute(node, "alt");
                return "![" + collapse_ws(alt ? alt : "") + "](" + std::string(src) + ")";
            }
            case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
                return wrap_inline(children(node, depth, in_pre), "**");
            case GUMBO_TAG_EM: case GUMBO_TAG_I:
                return wrap_inline(children(node, depth, in_pre), "*");
            case GUMBO_TAG_DEL: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE:
                return wrap_inline(children(node, depth, in_pre), "~~");
            case GUMBO_TAG_CODE:
                if (in_pre) return children(node, depth, true);
                // Taken as plain text, because emphasis or link markup inside a code span would
                // show up literally. Within a pre block the branch above adds no backticks, since
                // the fence already marks the code.
                return wrap_inline(plain_text(node), "`");
            case GUMBO_TAG_PRE: {
                // Trailing newlines are cut because the closing fence brings its own; leading
                // blanks stay, as they may be indentation.
                std::string code = children(node, depth, true);
                while (!code.empty() && code.back() == '\n') code.pop_back();
                return "\n\n```\n" + code + "\n```\n\n";
            }
            case GUMBO_TAG_BLOCKQUOTE: {
                static const utils::Regex blank_run(R"(\n\s*\n)");
                // Runs of blank lines are folded before the prefix goes on, since prefixed lines
                // are no longer blank to the final pass. "a\n\n\nb" ends up as "> a", "> " and ">
                // b".
                const std::string inner = blank_run.sub(utils::trimmed(children(node, depth, in_pre)), "\n\n");
                if (inner.empty()) return {};
                return "\n\n> " + indent_following_lines(inner, "> ") + "\n\n";
            }
            case GUMBO_TAG_UL:
            case GUMBO_TAG_OL:
                return list(node, depth, tag == GUMBO_TAG_OL);
            case GUMBO_TAG_LI:
                // The line breaks separate items that are not direct children of a list; for
                // direct children list() trims them and writes the marker.
                return "\n" + utils::trimmed(children(node, depth, in_pre)) + "\n";
            case GUMBO_TAG_TABLE:
                return table(node, depth);
            default:
                break;
        }
        // Unlisted tags such as span add nothing of their own: their content passes through with
        // its outer blanks intact.
        std::string inner = children(node, depth, in_pre);
        if (block_tag(tag)) return "\n\n" + utils::trimmed(inner) + "\n\n";
        return inner;
    }

private:
    // Joins the children's results in document order. Each child is one level deeper, and this
    // increment is what convert() measures against kMaxDepth.
    std::string children(const GumboNode* node, int depth, bool in_pre) {
        const GumboVector* kids = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                                                     : &node->v.element.children;
        std::string out;
        for (unsigned i = 0; i < kids->length; ++i) {
            std::string piece = convert(static_cast<const GumboNode*>(kids->data[i]), depth + 1, in_pre);
            // Neighbouring inline pieces each keep their blank: one is enough between them.
            if (!in_pre && !piece.empty() && piece.front() == ' ' && !out.empty() && out.back() == ' ') piece.erase(0, 1);
            out += piece;
        }
        return out;
    }

    // The text of a subtree, without markup, walked without recursion.
    static std::string plain_text(const GumboNode* root) {
        std::string out;
        std::vector<const GumboNode*> stack{root};
        while (!stack.empty()) {
            const GumboNode* n = stack.back();
            stack.pop_back();
            if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
                out += n->v.text.text;
                continue;
            }
            if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
            if (removed_tag(n->v.element.tag)) continue;
            const GumboVector& kids = n->v.element.children;
            // Pushed last to first, so the first child is popped next and the text comes out in
            // reading order.
            for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
        }
        return out;
    }

    // Emphasis markers go round the words, leaving the surrounding blanks outside.
    static std::string wrap_inline(const std::string& inner, std::string_view marker) {
        const std::string core = utils::trimmed(inner);
        // Blank-only content still separates its neighbours, so it becomes one space without
        // markers; truly empty content yields nothing.
        if (core.empty()) return inner.empty() ? std::string() : " ";
        std::string out;
        // Markdown does not accept a marker followed by a blank as an opening one, so " word "
        // becomes " **word** ".
        if (is_ws(inner.front())) out += ' ';
        out += marker;
        out += core;
        out += marker;
        if (is_ws(inner.back())) out += ' ';
        return out;
    }

    // Writes one marker per element child that has content. Empty items are skipped before the
    // number advances, so an ordered list shows no gaps. Numbering starts at 1.
    std::string list(const GumboNode* node, int depth, bool ordered) {
        std::string out = "\n\n";
        int number = 1;
        const GumboVector& kids = node->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
            const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
            if (kid->type != GUMBO_NODE_ELEMENT) continue;
            std::string item = utils::trimmed(convert(kid, depth + 1, false));
            if (item.empty()) continue;
            // Blank lines inside an item would end the list; keep the item's lines together.
            static const utils::Regex blank_run(R"(\n\s*\n)");
            item = blank_run.sub(item, "\n");
            const std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
            // Later lines are indented by the marker's width, two columns for "- " and four for
            // "10. ", which keeps them inside the item. A nested list arrives as lines of "- x"
            // and so becomes "  - x" under its parent.
            out += marker + indent_following_lines(item, std::string(marker.size(), ' ')) + "\n";
        }
        return out + "\n";
    }

    // Gathers rows in document order, descending only through head, body and foot sections. Rows
    // of a table nested in a cell are therefore not mixed in; that table is converted as part of
    // its cell.
    void collect_rows(const GumboNode* node, std::vector<const GumboNode*>& rows, int guard) {
        if (guard > 4) return;
        const GumboVector& kids = node->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
            const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
            if (kid->type != GUMBO_NODE_ELEMENT) continue;
            const GumboTag t = kid->v.element.tag;
            if (t == GUMBO_TAG_TR)
                rows.push_back(kid);
            else if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT)
                collect_rows(kid, rows, guard + 1);
        }
    }

    // Builds the pipe table in two passes: all cells are collected first, because the width of the
    // longest row must be known before the first line is written.
    std::string table(const GumboNode* node, int depth) {
        std::vector<const GumboNode*> row_nodes;
        collect_rows(node, row_nodes, 0);
        std::vector<std::vector<std::string>> rows;
        std::size_t width = 0;
        for (const auto* tr : row_nodes) {
            std::vector<std::string> cells;
            const GumboVector& kids = tr->v.element.children;
            for (unsigned i = 0; i < kids.length; ++i) {
                const auto* cell = static_cast<const GumboNode*>(kids.data[i]);
                if (cell->type != GUMBO_NODE_ELEMENT) continue;
                if (cell->v.element.tag != GUMBO_TAG_TD && cell->v.element.tag != GUMBO_TAG_TH) continue;
                // A cell must stay on one line, so line breaks within it are folded to blanks. The
                // depth grows by two for the row and the cell, which are reached here without
                // convert().
                std::string text = utils::trimmed(collapse_ws(children(cell, depth + 2, false)));
                std::string escaped;
                for (char c : text) {
                    // An unescaped pipe would start a new column: "a|b" is written as "a\|b".
                    if (c == '|') escaped += '\\';
                    escaped += c;
                }
                cells.push_back(std::move(escaped));
            }
            if (cells.empty()) continue;
            width = std::max(width, cells.size());
            rows.push_back(std::move(cells));
        }
        if (rows.empty()) return {};
        // Pads short rows: with a width of 3, a row of "a" and "b" gets an empty third cell.
        auto line = [&](const std::vector<std::string>& cells) {
            std::string out = "|";
            for (std::size_t i = 0; i < width; ++i) out += " " + (i < cells.size() ? cells[i] : std::string()) + " |";
            return out + "\n";
        };
        // A pipe table needs a header, so the first row serves as one whether it holds th or td
        // cells.
        std::string out = "\n\n" + line(rows[0]) + "|";
        for (std::size_t i = 0; i < width; ++i) out += " --- |";
        out += "\n";
        for (std::size_t r = 1; r < rows.size(); ++r) out += line(rows[r]);
        return out + "\n";
    }
};

// First element with `tag` in document order, or null. It uses an explicit stack, so nesting costs
// heap memory and not call depth.
const GumboNode* find_first(const GumboNode* root, GumboTag tag) {
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        const GumboVector* kids = nullptr;
        if (n->type == GUMBO_NODE_DOCUMENT) {
            kids = &n->v.document.children;
        } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
            if (n->v.element.tag == tag) return n;
            // Content inside removed elements is gone before the main content is chosen.
            if (removed_tag(n->v.element.tag) && n->v.element.tag != GUMBO_TAG_HEAD) continue;
            kids = &n->v.element.children;
        } else {
            continue;
        }
        for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
    return nullptr;
}

bool is_tag_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The deepest nesting of elements the markup opens, counted roughly from its tags (elements that never
// hold content or whose end tag may be left out are not counted).
std::size_t estimated_nesting(std::string_view html) {
    static constexpr std::array<std::string_view, 30> kNotNesting = {
        "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
        "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "thead", "tbody", "tfoot", "colgroup", "rt", "rp",
        "!doctype"};
    // `depth` is the number of elements open at this point, `deepest` its peak. A div holding a b
    // element counts 1, then 2, and returns to 0, giving 2.
    std::size_t depth = 0, deepest = 0;
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        const bool closing = at + 1 < html.size() && html[at + 1] == '/';
        std::size_t begin = at + (closing ? 2 : 1), end = begin;
        while (end < html.size() && is_tag_char(html[end])) ++end;
        // No name follows the bracket, as in a comment, a doctype or a bare "<" in text.
        if (end == begin) continue;
        std::string name(html.substr(begin, end - begin));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::find(kNotNesting.begin(), kNotNesting.end(), name) != kNotNesting.end()) continue;
        const auto close = html.find('>', end);
        // A tag written as self-closing opens nothing.
        if (close != std::string_view::npos && close > 0 && html[close - 1] == '/') continue;
        if (closing) {
            // Stray end tags must not take the unsigned counter below zero, where it would wrap to
            // a huge depth.
            if (depth > 0) --depth;
        } else {
            deepest = std::max(deepest, ++depth);
        }
    }
    return deepest;
}

// The text of markup too deeply nested to parse in reasonable time: tags dropped, blanks folded.
std::string text_without_tags(std::string_view html) {
    static const utils::Regex hidden(R"(<(script|style)\b.*?</\1\s*>)", utils::kDotAll | utils::kIgnoreCase);
    static const utils::Regex tags(R"(<[^>]*>)");
    // Scripts and styles go first, while their tags still mark where the content ends. Replacing
    // with a blank instead of nothing keeps words on both sides of a tag apart.
    return utils::trimmed(collapse_ws(tags.sub(hidden.sub(html, " "), " ")));
}

}  // namespace

std::string html_to_markdown(std::string_view html) {
    // The parser's work grows with the square of the nesting depth: a page that nests thousands of
    // elements deep would keep a worker busy for minutes, so such a page is read as plain text.
    if (estimated_nesting(html) > kMaxParsedNesting) return text_without_tags(html);
    // Owns the whole tree; `content` below points into it, so it must stay alive until convert()
    // has returned.
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
        [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
    const GumboNode* content = nullptr;
    // Order is preference: each tag is searched for in the whole tree before the next is tried, so
    // a main element wins even over an earlier article.
    for (GumboTag tag : {GUMBO_TAG_MAIN, GUMBO_TAG_ARTICLE, GUMBO_TAG_BODY}) {
        if ((content = find_first(output->document, tag))) break;
    }
    if (!content) content = output->document;
    Converter converter;
    std::string markdown = converter.convert(content, 0, false);
    // Any run of blank (or blank-looking) lines becomes one empty line.
    static const utils::Regex blank_lines(R"(\n\s*\n)");
    markdown = blank_lines.sub(markdown, "\n\n");
    return utils::trimmed(markdown);
}

}  // namespace tovalin::skill
