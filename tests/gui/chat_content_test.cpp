// What goes inside a chat bubble: Markdown detection, fenced code and inline marks (against Python's
// re on a table of texts), widths, metadata lines, and the cards' texts and colours.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "gui/i18n/i18n.h"
#include "gui/widgets/chat_content.h"
#include "gui/widgets/markdown_containers.h"
#include "gui/widgets/skill_cards.h"
#include "utils/text.h"
#include "python_oracle_helper.h"
#include "support/list_answers.h"

namespace tovalin::gui {
namespace {

using Kind = InlineSegment::Kind;

// The window's language for one test: the cards' and footers' texts are looked up in it.
struct Language {
    explicit Language(const char* code) { EXPECT_TRUE(set_language(code, false)); }
    ~Language() { set_language("en-US", false); }
};

const std::vector<std::string>& sample_texts() {
    static const std::vector<std::string> texts = {
        "# Title", "####### seven hashes", "#NoSpace", "  - item", "* star item", "+ plus", "1. first", "  12.  twelve",
        "> quote", ">", "see [docs](http://x)", "[a] (b)", "| a | b |", "   |", "---", "  ---  ", "----", "```",
        "  ```python  ", "```c++", "text ```py\nx=1``` more", "plain words only", "第一行\n# 第二行标题",
        "line\n\u3000- full-width space then dash", "١. Arabic-Indic digit", "tab\t\n\t-\tx", "",
        "Run `ls` now", "**bold** and *it* and <b>b</b> <i>i</i>", "`` empty code", "a * b * c", "``` inline ``` fence",
        "before ```js\nlet a = 1;\n``` middle ```\nno lang``` after", "unclosed ```py\ncode", "**`code in bold`**",
        "x ```\n\n```", "多行\n文本 `代码` 结束",
        "1) first\n2) second", "(1) not a list",
    };
    return texts;
}

// Python's answer for each text: [looks like Markdown, split pieces, inline segments of the whole text].
const ordered_json& python_answers() {
    static const ordered_json answers = [] {
        ordered_json cases = ordered_json::array();
        for (const auto& t : sample_texts()) cases.push_back(t);
        return test::run_python_oracle(R"PY(
import json, re, sys
PATTERNS = [r"^#{1,6}\s+", r"^\s*[-*+]\s+", r"^\s*\d+[.)]\s+", r"^>\s*", r"\[.*?\]\(.*?\)", r"^\s*\|",
            r"^\s*---\s*$", r"^\s*```\w*\s*$"]
INLINE = [(r"`(.*?)`", "code"), (r"<b>(.*?)</b>", "bold"), (r"<i>(.*?)</i>", "italic")]
def segments(piece):
    segs = [("plain", piece)]
    for pattern, kind in INLINE:
        out = []
        for k, text in segs:
            if k != "plain":
                out.append((k, text)); continue
            parts = re.split(pattern, text)
            for i, part in enumerate(parts):
                if i % 2 == 0:
                    if part: out.append(("plain", part))
                else:
                    out.append((kind, part))
        segs = out
    return [list(s) for s in segs]
out = []
for text in json.load(open(sys.argv[1])):
    md = any(re.search(p, line) for line in text.split("\n") for p in PATTERNS)
    split = re.split(r"```(\w*)\n(.*?)```", text, flags=re.DOTALL)
    out.append([md, split, segments(text)])
print(json.dumps(out, ensure_ascii=False))
)PY", cases);
    }();
    return answers;
}

std::string kind_name(Kind k) {
    switch (k) {
        case Kind::Plain: return "plain";
        case Kind::Bold: return "bold";
        case Kind::Italic: return "italic";
        case Kind::Code: return "code";
    }
    return "?";
}

TEST(ChatContent, MarkdownDetectionMatchesPythonLineByLine) {
    const auto& answers = python_answers();
    ASSERT_EQ(answers.size(), sample_texts().size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(sample_texts()[i]);
        EXPECT_EQ(looks_like_markdown(sample_texts()[i]), answers[i][0].get<bool>());
    }
}

// Code and the HTML tags against Python's re; "*" is read as Markdown reads it (the next test).
TEST(ChatContent, InlineSegmentsMatchPython) {
    const auto& answers = python_answers();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (sample_texts()[i].find('*') != std::string::npos) continue;
        SCOPED_TRACE(sample_texts()[i]);
        ordered_json got = ordered_json::array();
        for (const auto& s : inline_segments(sample_texts()[i])) got.push_back({kind_name(s.kind), s.text});
        EXPECT_EQ(got, answers[i][2]);
    }
}

// "*" as a Markdown reader reads it: emphasis only where a run is left-flanking (it opens) and a later
// one right-flanking (it closes); a "*" between blanks, or one without a partner, stays as written.
TEST(ChatContent, StarsAreEmphasisOnlyWhereMarkdownReadsThem) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> want;
    };
    const std::vector<Case> cases = {
        {"The product 2 * 3 * 4 is 24", {{"plain", "The product 2 * 3 * 4 is 24"}}},
        {"a * b * c", {{"plain", "a * b * c"}}},
        {"x*y*z", {{"plain", "x"}, {"italic", "y"}, {"plain", "z"}}},
        {"**bold** and *it*", {{"bold", "bold"}, {"plain", " and "}, {"italic", "it"}}},
        {"**bold** and *it* and <b>b</b> <i>i</i>",
         {{"bold", "bold"}, {"plain", " and "}, {"italic", "it"}, {"plain", " and "}, {"bold", "b"}, {"plain", " "}, {"italic", "i"}}},
        {"5 * 6 = 30, *really*", {{"plain", "5 * 6 = 30, "}, {"italic", "really"}}},
        {"*not closed", {{"plain", "*not closed"}}},
        {"not opened*", {{"plain", "not opened*"}}},
        {"**a*", {{"plain", "*"}, {"italic", "a"}}},
        {"*a**", {{"italic", "a"}, {"plain", "*"}}},
        {"***both***", {{"bold", "both"}}},
        {"*outer **inner** outer*", {{"italic", "outer "}, {"bold", "inner"}, {"italic", " outer"}}},
        {"*foo**bar**baz*", {{"italic", "foo"}, {"bold", "bar"}, {"italic", "baz"}}},
        {"*foo**bar*", {{"italic", "foo**bar"}}},  // lengths adding to three: the inner run does not pair
        {"a ** b", {{"plain", "a ** b"}}},
        {"2*3 and 4*5", {{"plain", "2"}, {"italic", "3 and 4"}, {"plain", "5"}}},
        {"**`code in bold`**", {{"code", "code in bold"}}},
        {"`a*b` and *c*", {{"code", "a*b"}, {"plain", " and "}, {"italic", "c"}}},
        {"*\"quoted\"*", {{"italic", "\"quoted\""}}},
        {"这是**重要**的", {{"plain", "这是"}, {"bold", "重要"}, {"plain", "的"}}},
        {"** 不是 **", {{"plain", "** 不是 **"}}},
        {"``", {{"code", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& s : inline_segments(c.text)) got.emplace_back(kind_name(s.kind), s.text);
        EXPECT_EQ(got, c.want);
    }
    // Runs nested many deep pair from the inside out, every star used.
    std::string nested;
    for (int i = 0; i < 5000; ++i) nested += "*a ";
    for (int i = 0; i < 5000; ++i) nested += "a* ";
    const auto segments = inline_segments(nested);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].kind, Kind::Italic);
    EXPECT_EQ(segments[0].text.find('*'), std::string::npos);
}

TEST(ChatContent, FencedCodeInsideALineBecomesCodeBlocks) {
    const auto& answers = python_answers();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string& text = sample_texts()[i];
        if (answers[i][0].get<bool>()) continue;  // Markdown: shown whole
        SCOPED_TRACE(text);
        // The blocks follow Python's split: text, language, code, ..., trimmed, empty ones dropped.
        std::vector<ContentBlock> want;
        const auto& parts = answers[i][1];
        auto strip = [](std::string s) {
            const auto b = s.find_first_not_of(" \t\n\r\f\v");
            if (b == std::string::npos) return std::string();
            return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
        };
        for (std::size_t k = 0; k < parts.size(); k += 3) {
            const std::string piece = strip(parts[k].get<std::string>());
            if (!piece.empty()) {
                if (has_inline_marks(piece)) want.push_back({ContentBlock::Kind::Rich, piece, {}, inline_segments(piece)});
                else want.push_back({ContentBlock::Kind::Text, piece, {}, {}});
            }
            if (k + 2 < parts.size()) {
                const std::string code = strip(parts[k + 2].get<std::string>());
                const std::string lang = parts[k + 1].get<std::string>();
                if (!code.empty()) want.push_back({ContentBlock::Kind::Code, code, lang.empty() ? "text" : lang, {}});
            }
        }
        if (want.empty()) want.push_back({ContentBlock::Kind::Text, text, {}, {}});
        EXPECT_EQ(build_message_content(text), want);
    }
}

TEST(ChatContent, ShapesOfTheDocumentedExamples) {
    const auto heading = build_message_content("# Heading\nbody");
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_EQ(heading[0].kind, ContentBlock::Kind::Markdown);
    EXPECT_EQ(heading[0].text, "# Heading\nbody");

    const auto run = build_message_content("Run `ls` now");
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].kind, ContentBlock::Kind::Rich);
    EXPECT_EQ(run[0].segments, (std::vector<InlineSegment>{{Kind::Plain, "Run "}, {Kind::Code, "ls"}, {Kind::Plain, " now"}}));

    const auto fence = build_message_content("see ```PY\nprint(1)\n``` ok");
    ASSERT_EQ(fence.size(), 3u);
    EXPECT_EQ(fence[1].kind, ContentBlock::Kind::Code);
    EXPECT_EQ(fence[1].language, "py");
    EXPECT_EQ(fence[1].text, "print(1)");

    EXPECT_EQ(build_message_content("   "), (std::vector<ContentBlock>{{ContentBlock::Kind::Text, "   ", {}, {}}}));
}

TEST(ChatContent, MarkdownIsSplitIntoBlocksAndTheBlocksAreTheText) {
    struct Case {
        std::string text;
        std::vector<std::string> finished;
        std::string tail;
    };
    const std::string long_text = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "a line " + std::string(20, 'x') + "\n";
        return s;
    }();
    const Case cases[] = {
        {"# One\nline", {}, "# One\nline"},
        {"# A\n\nB\n \t\n", {"# A\n\n", "B\n \t\n"}, ""},
        // A blank line inside a fence (indented too) does not end a block; the closing fence does.
        {"# A\n\n  ```py\nx\n\ny\n  ```\n\nafter", {"# A\n\n", "  ```py\nx\n\ny\n  ```\n"}, "\nafter"},
        {"# A\n\n```\nnever closed\n\nstill code\n", {"# A\n\n"}, "```\nnever closed\n\nstill code\n"},
        // A fence right under a line of text is a block of its own, and so is the text after it.
        {"Here:\n```sh\nls\n```\nDone.\n", {"Here:\n", "```sh\nls\n```\n"}, "Done.\n"},
        // One long line has no line end to cut at.
        {"- " + std::string(1000, 'y'), {}, "- " + std::string(1000, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const MarkdownBlocks split = split_markdown_blocks(c.text);
        std::vector<std::string> finished;
        for (const auto& block : split.finished) {
            EXPECT_EQ(block.text, block.source);  // no code block long enough to be cut in pieces
            finished.emplace_back(block.source);
        }
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(split.tail, c.tail);
    }
    // Text without blank lines is cut at the first line end at or past 400 characters (not bytes).
    const MarkdownBlocks lines = split_markdown_blocks(long_text);
    ASSERT_GE(lines.finished.size(), 1u);
    std::string joined;
    for (const auto& block : lines.finished) {
        EXPECT_GE(block.source.size(), kMarkdownBlockChars);
        EXPECT_LT(block.source.size(), kMarkdownBlockChars + 29);
        EXPECT_TRUE(block.source.ends_with('\n'));
        joined += block.source;
    }
    EXPECT_EQ(joined + std::string(lines.tail), long_text);
    const std::string wide = "# 标题\n" + [] { std::string s; for (int i = 0; i < 30; ++i) s += "一二三四五六七八九十\n"; return s; }();
    EXPECT_TRUE(split_markdown_blocks(wide).finished.empty());  // 330 characters, about 1,000 bytes
}

// Tables and long code blocks of a real answer: a table is never cut (rows past the cut would show as
// raw "| ... |" text), and a long code block is cut into pieces that each read as a whole code block.
TEST(ChatContent, TablesStayWholeAndLongCodeBlocksComeInClosedPieces) {
    std::string table = "结果如下：\n\n| 名称 | 数量 | 说明 |\n|---|---|---|\n";
    for (int i = 0; i < 20; ++i) table += "| 项目 " + std::to_string(i) + " | " + std::to_string(i * 7) + " | 一段较长的中文说明文字 |\n";
    std::string code = "  ```python\n";
    for (int i = 0; i < 60; ++i) code += "  value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")  # step\n";
    code += "  ```\n";
    const std::string text = table + "\n" + code + "\nDone.";

    const MarkdownBlocks split = split_markdown_blocks(text);
    std::string sources;
    int tables = 0;
    int pieces = 0;
    for (const auto& block : split.finished) {
        sources += block.source;
        if (block.text.find("|---|") != std::string::npos) {
            ++tables;
            EXPECT_NE(block.text.find("| 项目 19 |"), std::string::npos) << "a table was cut";
        }
        if (block.text.find("value_") == std::string::npos) continue;
        ++pieces;
        EXPECT_TRUE(block.text.starts_with("  ```python\n")) << block.text;
        EXPECT_TRUE(block.text.ends_with("  ```\n") || block.text.ends_with("  ```\n\n")) << block.text;
        EXPECT_LE(utils::cp_length(block.source), kCodePieceChars + 60);
    }
    EXPECT_EQ(sources + std::string(split.tail_source), text);
    EXPECT_EQ(tables, 1);
    EXPECT_GE(pieces, 3);
    EXPECT_EQ(split.tail, "\nDone.");  // the text after a code block starts a block of its own

    // While the code block still streams, the tail continues it with its opening line.
    const std::string open = code.substr(0, code.size() - 6);  // without the closing fence
    const MarkdownBlocks streaming = split_markdown_blocks(open);
    ASSERT_FALSE(streaming.finished.empty());
    EXPECT_TRUE(streaming.tail.starts_with("  ```python\n")) << streaming.tail;
    EXPECT_EQ(streaming.tail.substr(12), std::string(streaming.tail_source));

    // In the finished message the pieces are code blocks of one box: the first goes on, the middle
    // ones continue and go on, the last continues; together they are the code.
    const auto blocks = build_message_content(text);
    std::vector<ContentBlock> code_pieces;
    std::size_t first_piece = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].kind != ContentBlock::Kind::Code) continue;
        if (code_pieces.empty()) first_piece = i;
        code_pieces.push_back(blocks[i]);
    }
    ASSERT_GE(code_pieces.size(), 3u);
    std::string expected_code;
    for (int i = 0; i < 60; ++i) expected_code += "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")  # step\n";
    expected_code.pop_back();
    for (std::size_t i = 0; i < code_pieces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(code_pieces[i].language, "python");
        EXPECT_EQ(code_pieces[i].continues, i > 0);
        EXPECT_EQ(code_pieces[i].goes_on, i + 1 < code_pieces.size());
        EXPECT_FALSE(code_pieces[i].text.empty());
        EXPECT_FALSE(code_pieces[i].text.starts_with("  "));  // the fence's indentation is not code
        EXPECT_EQ(whole_code(blocks, first_piece + i), expected_code);
    }
    EXPECT_EQ(blocks.back(), (ContentBlock{ContentBlock::Kind::Markdown, "\nDone.", {}, {}}));
}

TEST(ChatContent, FencedCodeBlocksAreReadWithTheirLanguage) {
    struct Case {
        const char* block;
        std::optional<FencedCode> expected;
    };
    const Case cases[] = {
        {"```cpp\nint x = 1;\n```\n", FencedCode{"cpp", "int x = 1;"}},
        {"\n\n```\nplain\n\nlines\n```\n\n", FencedCode{"", "plain\n\nlines"}},
        // Indented under a list item: the indentation is the fence's, not the code's.
        {"   ```python title=x\n   def f():\n       return 1\n   ```\n", FencedCode{"python", "def f():\n    return 1"}},
        // Still streaming: no closing fence yet.
        {"```c++\nstd::vector<int> v;\n", FencedCode{"c++", "std::vector<int> v;"}},
        // A shorter fence inside a longer one is code.
        {"````md\n```\ninner\n```\n````\n", FencedCode{"md", "```\ninner\n```"}},
        {"text before\n```\nx\n```\n", std::nullopt},
        {"```\nx\n```\ntext after\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        const auto got = fenced_code(c.block);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->language, c.expected->language);
        EXPECT_EQ(got->code, c.expected->code);
    }
    // A piece cut just before the closing fence holds no code: it makes no box of its own.
    std::string code = "```js\n";
    while (utils::cp_length(code) < kCodePieceChars) code += "let value = compute();\n";
    const auto blocks = build_message_content(code + "```\n");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].kind, ContentBlock::Kind::Code);
    EXPECT_FALSE(blocks[0].goes_on);
}

// A table is a block of its own, also where no blank line parts it from the text around it: it is laid
// out at the width its columns need and scrolls sideways, the text does not.
TEST(ChatContent, ATableIsABlockOfItsOwn) {
    const std::string text = "Here is the table:\n| a | b |\n|---|---|\n| 1 | 2 |\nAnd the text under it.\n\n| c |\n|---|\n| 3 |\n";
    const MarkdownBlocks split = split_markdown_blocks(text);
    std::vector<std::string> blocks;
    for (const auto& block : split.finished) blocks.emplace_back(block.source);
    EXPECT_EQ(blocks, (std::vector<std::string>{"Here is the table:\n", "| a | b |\n|---|---|\n| 1 | 2 |\n",
                                                "And the text under it.\n\n"}));
    EXPECT_EQ(split.tail, "| c |\n|---|\n| 3 |\n");
    // The table's columns are its header's cells; a block that is no table has none.
    EXPECT_EQ(markdown_table_columns(blocks[1]), 2);
    EXPECT_EQ(markdown_table_columns("\n  | a | b | c\n|---|---|---|\n"), 3);  // no closing bar
    EXPECT_EQ(markdown_table_columns("|a|\n"), 1);
    EXPECT_EQ(markdown_table_columns(blocks[0]), 0);
    EXPECT_EQ(markdown_table_columns(""), 0);
    // A table streamed row by row stays one block.
    std::string table = "| k | v |\n|---|---|\n";
    for (int i = 0; i < 40; ++i) table += "| key_" + std::to_string(i) + " | a value long enough to pass the block size |\n";
    EXPECT_TRUE(split_markdown_blocks(table).finished.empty());
}

// A streaming reply shows of a growing table only its whole lines, from the line under its header on:
// a row cut short lays out at another height, and a header with part of that line reads as a paragraph
// or as a table of fewer columns. Of a list item it shows nothing before its text. Any other growing
// block shows all it holds.
TEST(ChatContent, AGrowingBlockShowsOnlyWhatLaysOutAsItWillStay) {
    struct Case {
        const char* block;
        const char* shown;
    };
    const Case cases[] = {
        {"A paragraph still comi", "A paragraph still comi"},
        {"```python\nx = [1,", "```python\nx = [1,"},
        {"```python\nx = [\n  -", "```python\nx = [\n  -"},
        // A list item that is so far only its number or bullet waits for its text.
        {"1. one\n2", "1. one\n"},
        {"1. one\n   2. ", "1. one\n"},
        {"- a\n  -", "- a\n"},
        {"> 1. a\n> 2)", "> 1. a\n"},
        {"1. one\n2. t", "1. one\n2. t"},
        {"The year\n2024 was", "The year\n2024 was"},
        {"**bold", "**bold"},
        {"| 字段 | alph", ""},
        {"| 字段 | alpha |\n", ""},
        {"| 字段 | alpha |\n|---|--", ""},
        {"| 字段 | alpha |\n|---|---|", ""},
        {"| 字段 | alpha |\n|---|---|\n", "| 字段 | alpha |\n|---|---|\n"},
        {"\n| 字段 | alpha |\n|---|---|\n| 记", "\n| 字段 | alpha |\n|---|---|\n"},
        {"| 字段 | alpha |\n|---|---|\n| 记录 1 | 第 1 个字", "| 字段 | alpha |\n|---|---|\n"},
        {"| 字段 | alpha |\n|---|---|\n| 记录 1 | v |\n|", "| 字段 | alpha |\n|---|---|\n| 记录 1 | v |\n"},
        {"| 字段 | alpha |\r\n|---|---|\r\n| 记录 1 | v |\r\n| 记", "| 字段 | alpha |\r\n|---|---|\r\n| 记录 1 | v |\r\n"},
        // Text under a table with no blank line between is a row of it until its line ends.
        {"| a |\n|---|\n| 1 |\nThe text right aft", "| a |\n|---|\n| 1 |\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(streamed_part(c.block), c.shown);
    }
}

// The space between two blocks laid out one under the other is what a reader expects of Markdown.
TEST(ChatContent, BlocksKeepAReadersSpacing) {
    struct Case {
        const char* previous;
        const char* next;
        int gap;
    };
    const Case cases[] = {
        {"A paragraph\n\n", "Another one", kParagraphGap},
        {"A paragraph\n", "\nAnother one", kParagraphGap},
        {"A paragraph\n  \n", "Another one", kParagraphGap},
        {"A long paragraph cut for its length\n", "goes on here", 0},
        {"- an item of a long list\n", "- the next item", 0},
        {"1. a loose list\n\n2. its next item\n\n", "3. goes on apart", kParagraphGap},
        {"- a bullet list\n\n", "1. then another list", kParagraphGap},
        {"Text\n\n", "## Heading", kHeadingGap},
        {"Text\n", "### Heading without a blank line", kHeadingGap},
        {"## Heading\n\n", "The paragraph under it", kUnderHeadingGap},
        {"Text\n", "| a | b |\n|---|---|\n", kParagraphGap},
        {"| a | b |\n|---|---|\n| 1 | 2 |\n", "After the table", kParagraphGap},
        {"| a |\n|---|\n| 1 |\n\n", "| b |\n|---|\n| 2 |\n", kParagraphGap},
        {"Text\n", "#hashtag is no heading", 0},
        // A long loose list goes on in the next block with its next item: no space but the list's own.
        {"1. first\n\n   more of it\n\n", "2. second", 0},
        {"Intro\n\n", "1. first", kParagraphGap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.previous) + " / " + c.next);
        EXPECT_EQ(markdown_block_gap(c.previous, c.next), c.gap);
    }
}

// The answers a model writes most: lists with blank lines between their items, tight lists, steps with
// sub-items or code under them, lists in quotes, lists that start at another number than 1.
using test_lists::loose_steps;
using test_lists::nested_steps;
using test_lists::tight_ten;

// The numbers the ordered list items of the blocks show, each block laid out alone (its lists start at
// the number written on their first item; nested items follow their parents in the text's order).
std::vector<long> shown_numbers(const std::vector<std::string>& blocks) {
    std::vector<long> numbers;
    for (const auto& block : blocks) {
        MarkdownContainers containers;
        std::size_t start = 0;
        for (std::size_t end = block.find('\n'); start <= block.size(); end = block.find('\n', start)) {
            if (end == std::string::npos) end = block.size();
            const auto line = containers.feed(std::string_view(block).substr(start, end - start));
            if (line.item && line.ordinal) numbers.push_back(line.ordinal);
            start = end + 1;
        }
    }
    return numbers;
}

std::vector<std::string> laid_out(const std::string& text) {
    const MarkdownBlocks split = split_markdown_blocks(text);
    std::vector<std::string> blocks;
    for (const auto& block : split.finished) blocks.push_back(block.text);
    if (!split.tail.empty()) blocks.push_back(split.tail);
    return blocks;
}

std::vector<long> one_to(long n, long from = 1) {
    std::vector<long> out;
    for (long i = from; i <= n; ++i) out.push_back(i);
    return out;
}

TEST(ChatContent, ListsAndQuotesAreLaidOutWholeAndKeepTheirNumbers) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<long> numbers;
        std::size_t blocks_with_lists;  // blocks holding list items or quote lines
    };
    std::string code_steps = "Do this:\n\n1. Install it:\n\n   ```bash\n   pip install tool\n   ```\n\n"
                             "2. Run it:\n\n   ```bash\n   tool --check\n   ```\n\n3. Read what it says.\n";
    const Case cases[] = {
        {"loose", loose_steps(), {1, 2, 3, 4}, 1},
        {"tight ten", tight_ten(), one_to(10), 1},
        {"nested bullets", nested_steps(), {1, 2, 3, 4}, 1},
        {"nested numbers", "1. a\n   1. x\n   2. y\n2. b\n\n   1. z\n", {1, 1, 2, 2, 1}, 1},
        {"starts at 3", "Going on from there:\n\n3. third\n4. fourth\n\n5. fifth\n", {3, 4, 5}, 1},
        {"closing paren", "# Going on\n7) seven\n8) eight\n", {7, 8}, 1},
        {"in a quote", "> The steps were:\n> 1. one\n>\n> 2. two\n>    still two\n> 3. three\n\nAfter the quote.", {1, 2, 3}, 1},
        {"lazy lines", "1. an item whose text\ngoes on without indentation\n2. the next\n", {1, 2}, 1},
        // Code indented under an item belongs to it: its box is a block of its own, and the list goes
        // on after it with its numbers.
        {"code in items", code_steps, {1, 2, 3}, 3},
        // A fence that is not indented ends the list; the list after it starts at the number written.
        {"code between lists", "1. Install:\n```bash\npip install tool\n```\n2. Run it\n3. Done\n", {1, 2, 3}, 2},
        // A paragraph that is not indented ends a list; an ordered item other than 1 does not start one
        // in the middle of a paragraph.
        {"paragraph between", "1. one\n2. two\n\nA remark.\n\n3. three\n\nIn the year\n2024. it was good\n", {1, 2, 3}, 2},
        {"bullets then numbers", "- a\n- b\n\n1. one\n", {1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> blocks = laid_out(c.text);
        EXPECT_EQ(shown_numbers(blocks), c.numbers);
        std::size_t with_lists = 0;
        for (const auto& block : blocks) {
            MarkdownContainers containers;
            bool any = false;
            for (std::size_t start = 0, end = 0; start < block.size(); start = end + 1) {
                end = std::min(block.find('\n', start), block.size());
                containers.feed(std::string_view(block).substr(start, end - start));
                any = any || (containers.outermost() != 0 && !containers.lists().empty()) ||
                      block.compare(start, 1, ">") == 0;
            }
            with_lists += any;
        }
        EXPECT_EQ(with_lists, c.blocks_with_lists);
        // And so do they when the answer is a stored message opened again.
        std::vector<std::string> markdown;
        for (const auto& block : build_message_content(c.text))
            if (block.kind == ContentBlock::Kind::Markdown) markdown.push_back(block.text);
        EXPECT_EQ(shown_numbers(markdown), c.numbers);
    }
    EXPECT_EQ(ordered_list_starts("Going on:\n\n3. c\n   1. x\n4. d\n\n- b\n\n9) n\n"), (std::vector<long>{3, 1, 9}));
}

// A list too long for one layout is laid out in pieces, each starting at one of the list's own items
// and showing the number that item has in the whole list, also where the model numbered every item 1.
// A long quote goes on in pieces between its paragraphs.
TEST(ChatContent, ALongListGoesOnInPiecesWithItsNumbers) {
    for (const bool all_ones : {false, true}) {
        SCOPED_TRACE(all_ones ? "every item numbered 1" : "numbered in order");
        std::string text = "Intro\n\n";
        for (int i = 1; i <= 60; ++i) {
            text += std::to_string(all_ones ? 1 : i) + ". Item " + std::to_string(i) + " with a line of text long enough to fill\n";
            if (i % 3 == 0) text += "   - and a sub-item under it\n";
            if (i % 5 == 0) text += "\n";
        }
        text += "\nThe end.\n";
        const MarkdownBlocks split = split_markdown_blocks(text);
        std::vector<std::string> blocks = laid_out(text);
        EXPECT_EQ(shown_numbers(blocks), one_to(60));
        ASSERT_GE(split.finished.size(), 4u);
        std::string sources;
        for (std::size_t i = 0; i < split.finished.size(); ++i) {
            const auto& block = split.finished[i];
            sources += block.source;
            EXPECT_LE(utils::cp_length(block.source), kListPieceChars + 80) << i;
            if (i == 0 || split.finished[i - 1].source.find("Item") == std::string_view::npos) continue;
            // Each piece starts at an item of the outermost list, never at a sub-item or a blank line.
            EXPECT_TRUE(block.text[0] >= '1' && block.text[0] <= '9') << block.text;
            // The blank lines between some items make the list loose: its pieces stand apart as its
            // items do. Without them the pieces touch.
            EXPECT_EQ(markdown_block_gap(split.finished[i - 1].text, block.text), kParagraphGap);
        }
        EXPECT_EQ(sources + std::string(split.tail_source), text);
        EXPECT_EQ(markdown_block_gap("1. a\n2. b\n", "3. c\n"), 0);
    }
    // A long quote goes on in pieces between its paragraphs, each a quote, with a paragraph's space.
    std::string quote;
    for (int i = 0; i < 40; ++i) quote += "> Paragraph " + std::to_string(i) + " of a long quote, a line of text.\n>\n";
    const std::vector<std::string> pieces = laid_out(quote + "\nAfter.");
    ASSERT_GE(pieces.size(), 3u);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_TRUE(pieces[i].starts_with("> Paragraph")) << pieces[i];
        EXPECT_LE(utils::cp_length(pieces[i]), kListPieceChars + 80);
        if (i > 0) {
            EXPECT_EQ(markdown_block_gap(pieces[i - 1], pieces[i]), kParagraphGap);
        }
    }
}

// A split that goes on from where an earlier split of a shorter text left its tail gives what the whole
// text split afresh gives after that point, whatever byte the earlier text ended at: inside a fence
// line, inside a long code block cut in pieces, inside a table row, inside a multi-byte character.
void check_resumed_splits(const std::string& text, bool cuts_code);

TEST(ChatContent, ASplitGoesOnFromTheTailOfAShorterText) {
    std::string text = "## 概述\n\n第一段说明文字。\n\n| 字段 | 类型 |\n|---|---|\n";
    for (int i = 0; i < 8; ++i) text += "| field_" + std::to_string(i) + " | `int` 整数 |\n";
    text += "\n  ```python\n";
    for (int i = 0; i < 40; ++i) text += "  value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")  # 步骤\n";
    text += "  ```\nAfter the code.\n";
    for (int i = 0; i < 30; ++i) text += "- item " + std::to_string(i) + " 一二三四五六七八九十\n";
    text += "Intro:\n| x | y |\n|---|---|\n| 1 | 2 |\nright under the table\n";
    text += "\n````md\n```\nnot closed by three\n```\n````\n\nEnd.";
    // Lists and quotes: a block ends before a line that a blank line parts from a list, or before an
    // item of a long list (which carries its number into the next block).
    std::string lists = loose_steps() + "\n\n" + nested_steps() + "\n> quoted\n> 1. one\n>\n> 2. two\n\n";
    for (int i = 1; i <= 40; ++i) lists += "1. every item numbered one, " + std::to_string(i) + "\n" + (i % 4 ? "" : "\n");
    lists += "   still the last item\n\n```\ncode after the list\n```\n";
    for (int i = 0; i < 30; ++i) lists += "> quoted paragraph " + std::to_string(i) + ", long enough to count\n>\n";
    check_resumed_splits(text, true);
    check_resumed_splits(lists, false);
    // Code in list items, and items nested deeper than the reader goes, streamed.
    std::string items = "Steps:\n\n1. Install:\n\n   ```bash\n   pip install tool\n   ```\n\n   Then check it.\n1. Run:\n"
                        "   - with a flag:\n\n     ```sh\n     tool -x\n     ```\n   - or without\n1. Done\n\nAfter.\n";
    for (int depth = 0; depth < 60; ++depth) items += std::string(static_cast<std::size_t>(2 * depth), ' ') + "- level " + std::to_string(depth) + "\n";
    // And a paragraph written without a line end, English and then Chinese.
    items += "\n";
    for (int i = 0; i < 40; ++i) items += "A sentence of a paragraph that goes on without a line end. ";
    for (int i = 0; i < 40; ++i) items += "一句没有换行的长段落，继续写下去。";
    check_resumed_splits(items, false);
}

void check_resumed_splits(const std::string& text, bool cuts_code) {
    SCOPED_TRACE(text.substr(0, 40));
    const MarkdownBlocks whole = split_markdown_blocks(text);
    const auto texts = [](const MarkdownBlocks& split, std::size_t from) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < split.finished.size(); ++i) out.push_back(split.finished[i].text);
        return out;
    };
    const auto flags = [](const MarkdownBlocks& split, std::size_t from) {
        std::vector<std::tuple<bool, bool, int>> out;
        for (std::size_t i = from; i < split.finished.size(); ++i)
            out.emplace_back(split.finished[i].continues_code, split.finished[i].code_goes_on, split.finished[i].indent);
        return out;
    };
    int resumed_in_code = 0;
    int resumed_in_list = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
        const MarkdownBlocks before = split_markdown_blocks(std::string_view(text).substr(0, end));
        const MarkdownBlocks after = split_markdown_blocks(text, before.tail_point);
        ASSERT_EQ(before.tail_point.offset, end - before.tail_source.size()) << end;
        const std::size_t done = before.finished.size();
        ASSERT_EQ(texts(after, 0), texts(whole, done)) << "resumed after " << end << " bytes";
        ASSERT_EQ(flags(after, 0), flags(whole, done)) << "resumed after " << end << " bytes";
        ASSERT_EQ(after.tail, whole.tail) << end;
        ASSERT_EQ(after.tail_continues_code, whole.tail_continues_code) << end;
        ASSERT_EQ(after.tail_indent, whole.tail_indent) << end;
        ASSERT_EQ(after.tail_point, whole.tail_point) << end;
        resumed_in_code += !before.tail_point.opening.empty();
        resumed_in_list += before.tail_point.list_marker != 0;
    }
    EXPECT_EQ(resumed_in_code > 0, cuts_code);  // some splits went on inside a code block cut in pieces
    EXPECT_EQ(resumed_in_list > 0, !cuts_code);  // ... or inside a long list
    // A point past the end of a text that was replaced by a shorter one splits nothing.
    EXPECT_TRUE(split_markdown_blocks("short", whole.tail_point).finished.empty());
}

// A fenced block in a list item is a code box of its own (as a top-level one is), drawn as far in as
// the item's text; the item's text after it, and the list, go on in blocks of their own with their
// numbers, each as far in as the items they lie in.
TEST(ChatContent, CodeInAListItemIsABoxIndentedWithItsItem) {
    // (Tables in items too: the last case.)
    using K = ContentBlock::Kind;
    struct Shown {
        K kind;
        std::string text;
        int indent;
        bool operator==(const Shown&) const = default;
    };
    const auto shown = [](const std::string& text) {
        std::vector<Shown> out;
        for (const auto& block : build_message_content(text)) out.push_back({block.kind, block.text, block.indent});
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Shown> want;
    };
    const Case cases[] = {
        {"steps with code",
         "1. Install:\n\n   ```bash\n   pip install tool\n   ```\n\n   Then check it.\n1. Run it\n",
         {{K::Markdown, "1. Install:\n\n", 0},
          {K::Code, "pip install tool", 1},
          {K::Markdown, "\nThen check it.\n", 1},
          {K::Markdown, "2. Run it\n", 0}}},
        {"nested",
         "- a\n  - b\n\n    ```py\n    x = 1\n    ```\n  - c\n- d\n",
         {{K::Markdown, "- a\n  - b\n\n", 0}, {K::Code, "x = 1", 2}, {K::Markdown, "- c\n", 1}, {K::Markdown, "- d\n", 0}}},
        {"fence left open ends with its item",
         "3. a\n   ```\n   code\n4. b\n",
         {{K::Markdown, "3. a\n", 0}, {K::Code, "code", 1}, {K::Markdown, "4. b\n", 0}}},
        // A fence on the item's own line stays in the item's Markdown, as does one in a quote.
        {"fence on the marker line", "1. ```\n   x\n   ```\n", {{K::Markdown, "1. ```\n   x\n   ```\n", 0}}},
        {"in a quote", "> - a\n>   ```\n>   x\n>   ```\n", {{K::Markdown, "> - a\n>   ```\n>   x\n>   ```\n", 0}}},
        // A table in an item is a block of its own in the same way.
        {"table in an item",
         "1. Fields:\n\n   | a | b |\n   |---|---|\n   | 1 | 2 |\n\n   Both needed.\n2. Next\n",
         {{K::Markdown, "1. Fields:\n\n", 0},
          {K::Markdown, "| a | b |\n|---|---|\n| 1 | 2 |\n\n", 1},
          {K::Markdown, "Both needed.\n", 1},
          {K::Markdown, "2. Next\n", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(c.text), c.want);
    }
    // The box is the same as a top-level one: its language, and its copy text.
    const auto blocks = build_message_content("1. Install:\n   ```bash\n   pip install tool\n   ```\n");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].language, "bash");
    EXPECT_EQ(whole_code(blocks, 1), "pip install tool");
}

// Nesting as deep as a hostile answer makes it costs its length: each line's indentation is read
// once, the reader only moves forward, and past kMostNesting levels a line is text. The work counted
// (characters stepped over, containers looked at) stays within a bound of the text's length, and a
// block inside the nesting never grows past kMostOpenBlockChars and a line.
TEST(ChatContent, HostileNestingCostsItsLength) {
    constexpr std::size_t kBytes = 80 * 1024;
    const auto repeat = [](const std::function<std::string(std::size_t)>& line) {
        std::string text;
        for (std::size_t i = 0; text.size() < kBytes; ++i) text += line(i);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"indented deeper each line", repeat([](std::size_t i) { return std::string(2 * (i % 400), ' ') + "- x\n"; })},
        {"blank lines between deep items",
         repeat([](std::size_t i) { return std::string(2 * (i % 300), ' ') + "1. x\n" + std::string(2 * (i % 300) + 3, ' ') + "\n"; })},
        {"quotes on one line", std::string(kBytes / 2, '>') + " deep\n"},
        {"quotes and items on every line", repeat([](std::size_t) { return std::string(40, '>') + " - - - - - 1. x\n"; })},
        {"markers on one line", repeat([](std::size_t) { return std::string(4000, '-').replace(1, 3998, std::string(1999, ' ') + std::string(1999, '-')) + "\n"; })},
        {"lazy lines under deep items", std::string(200, ' ').insert(0, "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n") +
                                            repeat([](std::size_t) { return std::string("lazy\n"); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MarkdownContainers containers;
        std::size_t lines = 0;
        std::size_t longest = 0;
        for (std::size_t start = 0; start < c.text.size();) {
            const std::size_t end = std::min(c.text.find('\n', start), c.text.size());
            containers.feed(std::string_view(c.text).substr(start, end - start));
            longest = std::max(longest, end - start);
            ++lines;
            start = end + 1;
        }
        // A line costs its length a few times over and at most every container once (lists and items).
        EXPECT_LE(containers.work(), 4 * c.text.size() + (2 * MarkdownContainers::kMostNesting + 2) * lines);
        const MarkdownBlocks split = split_markdown_blocks(c.text);
        for (const auto& block : split.finished) EXPECT_LE(block.source.size(), kMostOpenBlockChars * 3 + longest + 1);
        EXPECT_LE(utils::cp_length(split.tail_source), kMostOpenBlockChars * 3 + longest + 1);
        // What a Markdown reader is given nests no deeper than the limit: the rest is text.
        const std::string within = markdown_within_nesting(c.text);
        MarkdownContainers again;
        for (std::size_t start = 0; start < within.size();) {
            const std::size_t end = std::min(within.find('\n', start), within.size());
            EXPECT_FALSE(again.feed(std::string_view(within).substr(start, end - start)).deep) << start;
            start = end + 1;
            if (HasFailure()) break;
        }
    }
}

// A paragraph written without a line end is laid out in pieces too: each ends at a blank (or a CJK
// full stop or comma) past kMostLineBytes that a letter follows, and the next goes on with the text
// and no gap; the pieces are the paragraph.
TEST(ChatContent, AParagraphWithoutLineEndsIsLaidOutInPieces) {
    std::string paragraph;
    while (paragraph.size() < 50 * 1024) paragraph += "A long paragraph goes on and on without a line end, word after word. ";
    const MarkdownBlocks split = split_markdown_blocks(paragraph);
    ASSERT_GE(split.finished.size(), 40u);
    std::string joined;
    for (std::size_t i = 0; i < split.finished.size(); ++i) {
        const auto& block = split.finished[i];
        EXPECT_LE(block.source.size(), kMostLineBytes + 80) << i;
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(block.text[0]))) << block.text.substr(0, 20);
        if (i > 0) {
            EXPECT_EQ(markdown_block_gap(split.finished[i - 1].text, block.text), 0);
        }
        joined += block.source;
    }
    EXPECT_EQ(joined + std::string(split.tail_source), paragraph);
    EXPECT_LE(split.tail_source.size(), kMostLineBytes + 80);
    // Text that a break would turn into something else is not cut there: a list marker, a number.
    std::string numbers(kMostLineBytes + 10, 'x');
    numbers += " 1. not an item 2. nor this";
    EXPECT_TRUE(split_markdown_blocks(numbers).finished.empty() ||
                split_markdown_blocks(numbers).finished.front().source.find("1.") != std::string_view::npos);
    // A table row, a line in a list or a heading is never cut.
    EXPECT_TRUE(split_markdown_blocks("| " + std::string(3000, 'a') + " b |\n").finished.size() <= 1);
    EXPECT_TRUE(split_markdown_blocks("- " + paragraph.substr(0, 3000)).finished.empty());
}

TEST(ChatContent, NestingPastTheLimitIsText) {
    std::string quotes;
    for (int i = 0; i < 200; ++i) quotes += "> ";
    quotes += "deep";
    const std::string within = markdown_within_nesting(quotes);
    EXPECT_EQ(within, quotes.substr(0, 64) + "\\" + quotes.substr(64));
    std::string items;
    for (int i = 0; i < 40; ++i) items += std::string(static_cast<std::size_t>(3 * i), ' ') + "1. level " + std::to_string(i) + "\n";
    const std::string escaped = markdown_within_nesting(items);
    // The 33rd level is text ("1\." instead of "1."), and so is the next, indented less than code
    // under it; the lines further in go on with that text's paragraph.
    EXPECT_EQ(std::count(escaped.begin(), escaped.end(), '\\'), 2);
    EXPECT_NE(escaped.find(std::string(96, ' ') + "1\\. level 32"), std::string::npos);
    EXPECT_EQ(ordered_list_starts(escaped).size(), 32u);
    EXPECT_EQ(markdown_within_nesting("- a\n  > b\n"), "- a\n  > b\n");
}

TEST(ChatContent, AFinishedMarkdownAnswerKeepsTheStreamedBlocks) {
    std::string answer = "# Report\n\n";
    for (int i = 0; i < 200; ++i) answer += "- item " + std::to_string(i) + " with **bold** and `code`\n";
    answer += "\n```py\nprint(1)\n\nprint(2)\n```\ntail";
    const auto blocks = build_message_content(answer);
    const MarkdownBlocks split = split_markdown_blocks(answer);
    ASSERT_EQ(blocks.size(), split.finished.size() + 1);
    std::string joined;
    for (std::size_t i = 0; i + 2 < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].kind, ContentBlock::Kind::Markdown);
        EXPECT_LE(utils::cp_length(blocks[i].text), kListPieceChars + 60) << i;
        if (i > 0) {
            EXPECT_TRUE(blocks[i].text.starts_with("- item ")) << blocks[i].text;  // a list goes on at an item
        }
        joined += blocks[i].text;
    }
    EXPECT_EQ(joined, answer.substr(0, answer.find("```")));
    EXPECT_EQ(blocks[blocks.size() - 2], (ContentBlock{ContentBlock::Kind::Code, "print(1)\n\nprint(2)", "py", {}}));
    EXPECT_EQ(blocks.back(), (ContentBlock{ContentBlock::Kind::Markdown, "tail", {}, {}}));
}

TEST(ChatContent, InlineRunEscapesEverythingAndStaysOneRun) {
    const std::string html = inline_segments_html(inline_segments("a <script>x</script> & `<b>` **\"q\"**"));
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;"), std::string::npos);
    EXPECT_NE(html.find("<b>&quot;q&quot;</b>"), std::string::npos);
    EXPECT_NE(html.find("#FFB74D"), std::string::npos);  // code in ORANGE_300
    EXPECT_EQ(html.rfind("<span", 0), 0u);
}

TEST(ChatContent, BubbleWidthCountsIdeographsDouble) {
    struct Case {
        std::string text;
        int max_width;
        int width;
    };
    const std::string ten_han = "一二三四五六七八九十";
    const Case cases[] = {
        {ten_han, 500, 200},                      // 10 x 16 + 40
        {std::string(200, 'a'), 700, 700},        // 1640 capped
        {"", 700, 120},                           // raised to the minimum
        {"é中\U0001F600", 700, 120},              // 8 + 16 + 8 + 40 = 72, raised
        {"\u9FFF\u4E00\u3400\uF900", 700, 120},  // the range ends are ideographs, its neighbours are not
        {std::string(10, 'x') + ten_han, 1000, 280},
        {"abc", 100, 100},                        // never wider than the space given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bubble_width(c.text, c.max_width), c.width);
    }
    EXPECT_EQ(bubble_width("\u9FFF\u4E00", 700), 120);
    EXPECT_EQ(bubble_width(std::string(10, 'x') + "\u9FFF\u4E00\u4DFF\uA000", 700), 40 + 80 + 32 + 16);
}

TEST(ChatContent, MetadataLineJoinsWhatIsKnown) {
    using Time = std::chrono::hh_mm_ss<std::chrono::minutes>;
    const Time t1405{std::chrono::hours(14) + std::chrono::minutes(5)};
    const Time t0907{std::chrono::hours(9) + std::chrono::minutes(7)};
    struct Case {
        MessageMeta meta;
        const char* line;
    };
    Language zh("zh-CN");
    const Case cases[] = {
        {{false, t1405, 3, 2.46, "m", ""}, "m-14:05-(3步, 2.5s)"},
        {{false, t1405, std::nullopt, 0.4, "", ""}, "14:05-(400ms)"},
        {{false, t0907, 1, std::nullopt, "", ""}, "09:07-(1步)"},
        {{false, t1405, std::nullopt, 0.57, "gpt", ""}, "gpt-14:05-(570ms)"},
        {{false, t1405, 0, 1.0, "", ""}, "14:05-(0步, 1.0s)"},
        {{false, t1405, std::nullopt, std::nullopt, "m", ""}, "m-14:05"},
        {{true, t1405, 3, 2.46, "m", ""}, "14:05"},  // users never show model, steps or duration
        {{false, std::nullopt, 2, std::nullopt, "m", ""}, "m-(2步)"},
        // An IM answer that did not reach its sender, or may not have, says so; a user's row never.
        {{false, t1405, 1, std::nullopt, "", "not_delivered"}, "14:05-(1步)-未送达"},
        {{false, t1405, std::nullopt, std::nullopt, "", "unknown"}, "14:05-送达情况未知"},
        {{true, t1405, std::nullopt, std::nullopt, "", "not_delivered"}, "14:05"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_metadata(c.meta), c.line);
    EXPECT_EQ(format_time_of_day(std::nullopt), "");
    // The English window counts its steps in English.
    ASSERT_TRUE(set_language("en-US", false));
    EXPECT_EQ(format_metadata({false, t1405, 3, 2.46, "m", ""}), "m-14:05-(3 steps, 2.5s)");
    EXPECT_EQ(format_metadata({false, t0907, 1, std::nullopt, "", ""}), "09:07-(1 step)");
    EXPECT_EQ(format_metadata({false, t0907, 1, std::nullopt, "", "not_delivered"}), "09:07-(1 step)-not delivered");
}

TEST(ChatContent, OnlyWebAndMailLinksOpen) {
    for (const char* ok : {"http://example.com", "https://x.org/a?b", "HTTPS://X.ORG", "mailto:a@b.c", " https://x"}) {
        EXPECT_TRUE(is_openable_link(ok)) << ok;
    }
    for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "smb://host/share",
                           "/relative/path", "x", "", "ftp://host"}) {
        EXPECT_FALSE(is_openable_link(no)) << no;
    }
}

TEST(SkillCards, TextsAndColoursByStatusAndSignal) {
    EXPECT_EQ(code_language_label(""), "text");
    EXPECT_EQ(code_language_label("Python"), "python");
    EXPECT_EQ(skill_call_title("pdf"), "Using skill: pdf");

    const std::string r301(301, 'r');
    EXPECT_EQ(skill_call_result_text("success", r301), std::string(300, 'r') + "...");
    EXPECT_EQ(skill_call_result_text("success", std::string(300, 'r')), std::string(300, 'r'));
    EXPECT_EQ(skill_call_result_text("success", std::string()), std::nullopt);
    EXPECT_EQ(skill_call_result_text("error", "x"), std::nullopt);
    EXPECT_EQ(skill_call_error_text("error", std::nullopt), "Execution failed");
    EXPECT_EQ(skill_call_error_text("error", r301), "Error: " + r301);  // the whole result
    EXPECT_EQ(skill_call_error_text("success", "x"), std::nullopt);

    struct Look {
        const char* status;
        const char* icon;
        const char* color;
        const char* title;
    };
    for (const auto& l : {Look{"running", "hourglass_empty", "ORANGE", "ORANGE"}, Look{"success", "check_circle", "GREEN", "GREEN"},
                          Look{"error", "error", "RED", "RED"}, Look{"queued", "handyman", "GREY", "WHITE"}}) {
        const auto look = skill_call_look(l.status);
        EXPECT_EQ(look.icon, l.icon);
        EXPECT_EQ(look.color, l.color);
        EXPECT_EQ(look.title_color, l.title);
    }

    struct Badge {
        const char* signal;
        const char* text;
        const char* background;
        const char* color;
    };
    Language zh("zh-CN");
    for (const auto& b : {Badge{"strong", "强", "GREEN_700", "GREEN_200"}, Badge{"medium", "中", "BLUE_700", "BLUE_200"},
                          Badge{"weak", "弱", "GREY_700", "GREY_200"}, Badge{"none", "无", "RED_700", "RED_200"},
                          Badge{"odd", "?", "GREY_700", "GREY_200"}}) {
        const auto badge = signal_badge(b.signal);
        ASSERT_TRUE(badge) << b.signal;
        EXPECT_EQ(badge->text, b.text);
        EXPECT_EQ(badge->background, b.background);
        EXPECT_EQ(badge->color, b.color);
    }
    EXPECT_EQ(signal_badge(""), std::nullopt);
    ASSERT_TRUE(set_language("en-US", false));
    EXPECT_EQ(signal_badge("strong")->text, "Strong");
    EXPECT_EQ(signal_badge("none")->text, "None");
    EXPECT_EQ(step_status_color("running"), "ORANGE_400");
    EXPECT_EQ(step_status_color("unknown"), "GREY_400");
    EXPECT_EQ(step_status_icon("pending"), "radio_button_unchecked");
    std::string long_summary;
    for (int i = 0; i < 81; ++i) long_summary += "步";
    EXPECT_EQ(step_summary_text(long_summary), long_summary.substr(0, 80 * 3) + "...");

    EXPECT_EQ(system_message_colors("warning").text, "ORANGE_400");
    EXPECT_EQ(system_message_colors("warning").background, "ORANGE_900");
    EXPECT_EQ(system_message_colors("fancy").text, "GREY_400");
}

TEST(SkillCards, ResultPanelReadsOutputOrTheResultItself) {
    Language zh("zh-CN");
    const auto only_stats = build_skill_result_panel(ordered_json::parse(
        R"({"ok": true, "output": {"final_response": "", "execution_summary": {"turn_count": 2}}})"));
    EXPECT_TRUE(only_stats.success);
    EXPECT_EQ(only_stats.final_response, "");
    EXPECT_EQ(only_stats.stats, std::vector<std::string>{"执行轮次: 2"});
    EXPECT_EQ(only_stats.error, "");

    const auto full = build_skill_result_panel(ordered_json::parse(
        R"({"success": true, "output": {"final_response": "done", "execution_summary": {"turn_count": 1, "tool_calls": 0,
            "primary_artifact": "", "created_files": ["a", "b", "c", "d", "e"], "updated_files": ["u"]}}, "error": "ignored"})"));
    EXPECT_EQ(full.final_response, "done");
    EXPECT_EQ(full.stats, (std::vector<std::string>{"执行轮次: 1", "工具调用: 0", "新建: a, b, c 等5个文件", "更新: u"}));
    EXPECT_EQ(full.error, "");  // success says so: no error section

    const auto top_level = build_skill_result_panel(ordered_json::parse(
        R"({"ok": false, "execution_summary": {"tool_calls": 3}, "final_response": "top", "error": "boom"})"));
    EXPECT_FALSE(top_level.success);
    EXPECT_EQ(top_level.final_response, "top");
    EXPECT_EQ(top_level.stats, std::vector<std::string>{"工具调用: 3"});
    EXPECT_EQ(top_level.error, "boom");

    for (const char* odd : {R"({"ok": true, "output": null})", R"({"ok": true, "output": "text"})", R"({"ok": true, "output": {}})",
                            R"([1, 2])", R"("just text")"}) {
        SCOPED_TRACE(odd);
        const auto panel = build_skill_result_panel(ordered_json::parse(odd));
        EXPECT_EQ(panel.final_response, "");
        EXPECT_TRUE(panel.stats.empty());
    }
    EXPECT_EQ(steps_subtitle(0), "0 个步骤");
    EXPECT_EQ(steps_final_title(3), "执行步骤 (共 3 步)");

    ASSERT_TRUE(set_language("en-US", false));
    EXPECT_EQ(build_skill_result_panel(ordered_json::parse(
                  R"({"ok": true, "output": {"execution_summary": {"turn_count": 1, "created_files": ["a", "b", "c", "d"]}}})"))
                  .stats,
              (std::vector<std::string>{"Turns: 1", "Created: a, b, c and more (4 files)"}));
    EXPECT_EQ(steps_subtitle(1), "1 step");
    EXPECT_EQ(steps_subtitle(0), "0 steps");
    EXPECT_EQ(steps_final_title(3), "Steps (3 in all)");
}

}  // namespace
}  // namespace tovalin::gui
