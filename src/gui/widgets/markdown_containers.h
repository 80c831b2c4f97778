#pragma once
// The containers of Markdown text (block quotes, lists, list items, and the fenced code inside them),
// read line by line the way CommonMark reads them, which is how Qt's Markdown reader reads them too.
// The chat cuts a long answer into pieces laid out one by one: a cut inside a list or a quote would make
// two lists or two quotes of one. And Qt 6.4's reader drops the number an ordered list starts at, so
// the number has to come from the text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::gui {

class MarkdownContainers {
public:
    struct List {
        bool ordered = false;
        char marker = 0;  // '-', '+' or '*' for a bullet list, '.' or ')' for an ordered one
        long start = 1;   // the number of an ordered list's first item as written
        int items = 0;
        bool loose = false;  // a blank line parts two of its items: its items stand apart as paragraphs
    };
    // What one line was.
    struct Line {
        bool blank = false;
        bool item = false;          // the line starts a list item
        bool sibling = false;       // ... in a list already open (not the first item of a new list)
        bool outermost_item = false;  // ... of a list that is no other container's content
        long ordinal = 0;           // the number an ordered item shows: its list's start plus the items before it
        bool fence = false;         // the line opens a fenced code block
        std::size_t fence_depth = 0;  // ... inside that many containers (0: outside every container)
        char fence_char = 0;
        // The line opens a quote or a list item deeper than kMostNesting: what follows the containers
        // it goes on in is text, from the ">" or the list marker at `deep_at` (an ordered one's "." or
        // ")") on.
        bool deep = false;
        std::size_t deep_at = 0;
        // Where the line's text starts after the containers it goes on in or opens (npos for a lazy
        // line, which goes on with a paragraph whatever it holds, and for a line of code).
        std::size_t text_at = static_cast<std::size_t>(-1);
    };
    // The deepest nesting of quotes and list items read: a line that would open more is read as text.
    static constexpr std::size_t kMostNesting = 32;

    Line feed(std::string_view line);  // one line, without its line end
    // Goes on inside a list that stands outside every container, before its next item, which takes
    // `next` (a piece of a long list that starts at an item).
    void resume_list(char marker, long next);

    // A container or a fenced code block is open after the lines read so far.
    bool open() const { return !open_.empty() || in_fence_; }
    // The container that holds the others, or the fenced code block open outside every container (0
    // when there is neither): each has an identity of its own.
    std::uint64_t outermost() const { return !open_.empty() ? open_.front().id : in_fence_ ? fence_id_ : 0; }
    // The list that holds the others, when the outermost container is a list (null otherwise).
    const List* outermost_list() const;
    // The column the text of the outermost list's current item starts at (-1 when the outermost
    // container is no list with an item open): a line indented less, and no item of the list, ends it.
    int outermost_item_column() const {
        return outermost_list() && open_.size() > 1 ? open_[1].content_column : -1;
    }
    // A fenced code block is open (in containers or outside them).
    bool in_code() const { return in_fence_; }
    // No quote is open (lists and their items only, or nothing).
    bool only_lists_open() const {
        for (const auto& c : open_)
            if (c.kind == Container::Kind::Quote) return false;
        return true;
    }
    // The list items open, outermost first: the column their text starts at, and their list's marker
    // and next item's number (0 for a bullet list).
    struct OpenItem {
        int column = 0;
        char marker = 0;
        long next = 0;
    };
    std::vector<OpenItem> open_items() const;
    // The outermost container is a quote, and nothing is open inside it.
    bool only_a_quote_open() const { return open_.size() == 1 && open_.front().kind == Container::Kind::Quote && !in_fence_; }
    // The lists in the order they opened (their first items' order), nested ones included.
    const std::vector<List>& lists() const { return lists_; }
    // The characters and containers looked at so far: a line costs its length and the containers open
    // when it came (at most kMostNesting of them), whatever its nesting.
    std::size_t work() const { return work_; }

private:
    struct Container {
        enum class Kind { Quote, List, Item } kind = Kind::Quote;
        std::uint64_t id = 0;
        int content_column = 0;  // an item's: a line indented this far goes on in it
        std::size_t list = 0;    // a list's index into lists_
    };
    Line read_line(std::string_view line);
    void close_from(std::size_t depth);
    void push(Container container);

    std::vector<Container> open_;
    std::vector<List> lists_;
    std::uint64_t next_id_ = 1;
    bool paragraph_ = false;  // the last line was paragraph text, which a lazy line goes on with
    bool after_blank_ = false;  // the last line was blank
    bool in_fence_ = false;
    std::size_t fence_depth_ = 0;
    char fence_char_ = 0;
    std::size_t fence_length_ = 0;
    std::uint64_t fence_id_ = 0;
    std::size_t work_ = 0;
};

// The number each ordered list of `markdown` starts at, in the order the lists open (nested ones
// included; bullet lists left out).
std::vector<long> ordered_list_starts(std::string_view markdown);

// Every list of `markdown` (bullet and ordered, nested ones included) in the order the lists open.
std::vector<MarkdownContainers::List> markdown_lists(std::string_view markdown);

// `markdown` as a Markdown reader with no limit to nesting reads it as MarkdownContainers does: each
// quote or list marker that would nest deeper than kMostNesting is escaped ("\>", "\-", "12\."), so
// that it shows as written, as text.
std::string markdown_within_nesting(std::string_view markdown);

// `text` with the number of the list item on its first line replaced by `number` (text whose first line
// is no ordered list item is returned as it is).
std::string with_first_item_number(std::string_view text, long number);

}  // namespace tovalin::gui
