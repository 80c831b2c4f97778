#pragma once
// What goes inside a chat bubble, decided without a window: whether a message is shown as Markdown,
// how plain text is split around fenced code and inline marks, the bubble's width and its metadata
// line. The QML components only draw what these answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::gui {

// A line of the text looks like Markdown: a heading, a list item, a quote, a link, a table row, a
// rule or a fence line. The patterns are tried on each line on its own.
bool looks_like_markdown(std::string_view text);

struct InlineSegment {
    enum class Kind { Plain, Bold, Italic, Code };
    Kind kind = Kind::Plain;
    std::string text;
    bool operator==(const InlineSegment&) const = default;
};

// Whether a piece of plain text carries inline marks at all (a backtick, "*", "<b>" or "<i>").
bool has_inline_marks(std::string_view piece);
// Cuts a piece at `code` (a backtick and the next on its line), at "*" and "**" emphasis read as
// Markdown reads it (left- and right-flanking runs, so a "*" between blanks stays as written), and
// then, in the plain parts left, at <b>bold</b> and <i>italic</i>. Emphasis inside emphasis takes the
// stronger kind, code inside emphasis stays code; empty plain parts are dropped, empty code kept.
std::vector<InlineSegment> inline_segments(std::string_view piece);
// The segments as one rich-text run (HTML), so that they flow inline in the bubble; every text is
// escaped, and code takes the code colours and font.
std::string inline_segments_html(const std::vector<InlineSegment>& segments);

struct ContentBlock {
    enum class Kind { Markdown, Text, Rich, Code };
    Kind kind = Kind::Text;
    std::string text;      // Markdown, plain text or code
    std::string language;  // code only ("text" when the fence named none)
    std::vector<InlineSegment> segments;  // Rich only
    // Code laid out in pieces is drawn as one box: a piece that continues the previous one has no
    // header and no top edge, one that goes on in the next has no bottom edge.
    bool continues = false;
    bool goes_on = false;
    int indent = 0;  // Markdown and code: the list levels it is drawn in by (MarkdownLevel)
    bool operator==(const ContentBlock&) const = default;
};

// Markdown cut into blocks that are laid out one by one, so that no layout grows with a long answer.
// A block ends at a blank line (blank lines alone make no block: they would lay out as an empty
// line), or at a line end once it holds 400 characters, but never inside a table (a line starting with
// "|" does not end a block), a fenced code block, a quote or a list (markdown_containers.h): a list
// with blank lines between its items or under an item's text goes on, and so do an item's indented
// lines and sub-items (a fenced code block in an item is a block of its own all the same, and so is the
// text of the item after it: see MarkdownLevel), nor in quotes (past kMostNesting, containers.h, a line
// is text). A quote of 1,200 characters and more ends at a blank line of its own (between two
// of its paragraphs). A list of 1,200 characters and more ends before one of its own items, and the
// next block starts with that item, carrying the number it shows in the list (Qt's Markdown reader
// numbers every list from 1, so a list cut in two would start again at 1 otherwise). A fenced code
// block outside lists and quotes is a block of its own (the text before its opening line ends a
// block, its closing line ends it), so that it is drawn as a code box rather than as Markdown. A long
// code block is laid out in pieces instead: once a piece holds 400 characters it ends at a line end,
// closed with the block's own fence, and the next piece opens with the block's opening line again. A
// block that has grown to kMostOpenBlockChars inside lists or quotes ends at the next line end, and a
// paragraph line of more than kMostLineBytes ends a block at a blank past them that a letter follows
// (the paragraph goes on in the next block).
// `source` is the piece of the text a block stands for (the sources in order are the text); `text` is
// what is laid out. `tail` follows the last finished block (a block still growing while a reply
// streams), with its opening fence line when it continues a code block.
struct MarkdownBlock {
    std::string_view source;
    std::string text;
    bool continues_code = false;  // a code piece after the first of its block
    bool code_goes_on = false;    // a code piece the next piece continues
    int indent = 0;               // the list items it lies in (MarkdownLevel): drawn as far in as their text
    bool operator==(const MarkdownBlock&) const = default;
};
// A list item whose text goes on in blocks of its own (after a fenced code block in it, which is drawn
// as a code box, or after a block that grew too long inside it): the column its text starts at, and
// its list's marker and next item's number. A block inside such items holds their text without their
// indentation, read as Markdown of its own, and is drawn as far in as their text; a line further left
// ends them (and goes on with their list, numbered on).
// A block drawn inside list items is indented by at most this many levels (a hostile answer nests
// thousands deep): the list levels inside it are drawn within the room left.
inline constexpr int kMostDrawnIndent = 3;
struct MarkdownLevel {
    int column = 0;
    char marker = 0;
    long next = 0;
    bool operator==(const MarkdownLevel&) const = default;
};
// Where a split can go on: the end of a finished block (a byte offset into the text), with the code
// block it leaves open when a long code block was cut there (its opening and closing fence lines, ""
// outside one), or the list it leaves open when a long list was cut there (its marker, "-", "+" or "*",
// or an ordered list's "." or ")", and the number of its next item). Whether a block ends before or
// after a line depends only on the text up to that line's end, so a text that grows past this point
// splits after it exactly as the whole text split afresh does.
struct MarkdownSplitPoint {
    std::size_t offset = 0;
    std::string opening;
    std::string closing;
    char list_marker = 0;
    long list_next = 0;
    std::vector<MarkdownLevel> levels;  // the list items whose text the split goes on in
    bool operator==(const MarkdownSplitPoint&) const = default;
};
struct MarkdownBlocks {
    std::vector<MarkdownBlock> finished;
    std::string_view tail_source;
    std::string tail;
    bool tail_continues_code = false;
    int tail_indent = 0;
    MarkdownSplitPoint tail_point;  // where the tail starts: a later split of the grown text goes on here
};
inline constexpr std::size_t kMarkdownBlockChars = 400;
inline constexpr std::size_t kCodePieceChars = 400;
inline constexpr std::size_t kListPieceChars = 1200;
// A paragraph line longer than this many bytes ends a block at a soft break after them (split_markdown_blocks).
inline constexpr std::size_t kMostLineBytes = 1200;
// A block inside lists or quotes that nothing else ended ends at a line end once it holds this many.
inline constexpr std::size_t kMostOpenBlockChars = 2400;
// Splits `text` from `from` on (the whole text by default): only the blocks after that point.
MarkdownBlocks split_markdown_blocks(std::string_view text, const MarkdownSplitPoint& from = {});

// The space between two Markdown blocks of one text shown one under the other (each laid out alone,
// so the gap a reader expects between paragraphs is not in either): none where a paragraph was cut for
// its length or a list goes on with its next item, a paragraph's where a blank line or a table parts
// them, less under a heading, more above one.
inline constexpr int kParagraphGap = 8;
inline constexpr int kUnderHeadingGap = 4;
inline constexpr int kHeadingGap = 16;
int markdown_block_gap(std::string_view previous, std::string_view next);

// The columns of the table a Markdown block is (split_markdown_blocks makes each table a block of its
// own): the cells of its first line that is not blank, when that line starts with a bar; 0 for a
// block that is no table.
int markdown_table_columns(std::string_view block);

// What a streaming reply shows of the block that is still growing: all of it, but for a table (a block
// markdown_table_columns counts columns in), of which only whole lines, and nothing before the line
// under its header has come whole. A row cut short lays out at another height than it will have (its
// missing cells empty, or a word of a cell still coming), and a header without the line under it, or
// with part of it, reads as a paragraph or as a table of fewer columns. Nor does it show a last line
// that is so far only a list item's number or bullet: Qt's reader puts the line before into an empty
// item, which showed the item before with the new item's number.
std::string_view streamed_part(std::string_view block);

// A block of split_markdown_blocks that is one fenced code block (blank lines around it allowed; the
// closing fence may be missing while it streams): the fence's language (the first word of its info
// string) and the code, without the indentation of the opening fence and without the last line end.
struct FencedCode {
    std::string language;
    std::string code;
};
std::optional<FencedCode> fenced_code(std::string_view block);

// The bubble's content: Markdown blocks (split_markdown_blocks, the tail as the last block; a fenced
// code block as code) when the text looks like Markdown; otherwise the text
// split around fenced code written inside a line, each text piece plain or rich; and when nothing
// came out, the whole text as one plain block.
std::vector<ContentBlock> build_message_content(std::string_view text);

// The code of the box that the code block at `index` belongs to: its pieces' code joined by line ends.
std::string whole_code(const std::vector<ContentBlock>& blocks, std::size_t index);

// 16 per CJK unified ideograph (U+4E00-U+9FFF), 8 per other character, plus 40; at least 120 and at
// most max_width.
int bubble_width(std::string_view text, int max_width);

struct MessageMeta {
    bool is_user = false;
    std::optional<std::chrono::hh_mm_ss<std::chrono::minutes>> time;  // the local time of day
    std::optional<int> steps;
    std::optional<double> duration_seconds;
    std::string model_name;
    std::string delivery;  // of an IM answer: "not_delivered", "unknown", or empty (delivered, or no IM)
};
// "model-14:05-(3步, 2.5s)": the parts present joined by "-"; users show the time only. An IM answer
// that did not reach its sender, or may not have, says so at the end.
std::string format_metadata(const MessageMeta& meta);
// "14:05", or "" without a time.
std::string format_time_of_day(const std::optional<std::chrono::hh_mm_ss<std::chrono::minutes>>& time);

// The language label of a code block: lower case, "text" when empty.
std::string code_language_label(std::string_view language);

// Links in model text open only in the browser and only for these schemes.
bool is_openable_link(std::string_view url);

}  // namespace tovalin::gui
