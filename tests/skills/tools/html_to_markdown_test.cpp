// HTML to Markdown on small fixtures, hostile nesting and charset decoding.
#include "builtin/tools/html_to_markdown.h"

#include <string>

#include <gtest/gtest.h>

#include "builtin/tools/text_charset.h"

namespace tovalin::skill {
namespace {

TEST(HtmlToMarkdown, ConvertsTheCommonElements) {
    struct Case { const char* html; const char* markdown; };
    const Case cases[] = {
        {"<h2>Title  here</h2><p>Text</p>", "## Title here\n\nText"},
        {"<p>a<br>b</p>", "a  \nb"},
        {"<p>See <a href='/x'>the  docs</a> and <a href='#top'>top</a>.</p>", "See [the docs](/x) and top."},
        {"<p><img src='i.png' alt='An image'></p>", "![An image](i.png)"},
        {"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c"},
        {"<p>x <strong> bold </strong> y</p>", "x **bold** y"},
        {"<blockquote><p>one</p><p>two</p></blockquote>", "> one\n> \n> two"},
        {"<pre>  keep\n    spacing</pre>", "```\n  keep\n    spacing\n```"},
        {"<p>1</p>\n\n\n  \n<p>2</p>", "1\n\n2"},
        {"<body><header>h</header><aside>a</aside><main><p>m</p></main><footer>f</footer></body>", "m"},
        {"plain text only", "plain text only"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(html_to_markdown(c.html), c.markdown);
    }
}

TEST(HtmlToMarkdown, DeepNestingKeepsItsTextWithoutExhaustingTheStack) {
    std::string html;
    for (int i = 0; i < 1500; ++i) html += "<div><span>";  // well past the converter's own depth limit
    html += "deep text";
    const std::string md = html_to_markdown(html);
    EXPECT_EQ(md, "deep text");
    // Far deeper markup is read as plain text rather than parsed for minutes.
    std::string hostile = "<style>x{}</style>";
    for (int i = 0; i < 100000; ++i) hostile += "<div><b>";
    hostile += "still <i>readable</i>";
    EXPECT_EQ(html_to_markdown(hostile), "still readable");
    // Many paragraphs and list items (whose end tags may be left out) are ordinary pages.
    std::string flat;
    for (int i = 0; i < 5000; ++i) flat += "<p>para <ul><li>item</ul>";
    EXPECT_EQ(html_to_markdown(flat).substr(0, 26), "para\n\n- item\n\npara\n\n- item");
}

TEST(TextCharset, DeclaredCharsetsAndFallbacks) {
    EXPECT_EQ(declared_charset("text/html; charset=\"ISO-8859-1\"", ""), "iso-8859-1");
    EXPECT_EQ(declared_charset("text/html", "<meta http-equiv='Content-Type' content='text/html; charset=gb2312'>"), "gb2312");
    EXPECT_EQ(declared_charset("text/html", "<meta charset=utf-8>"), "utf-8");
    EXPECT_EQ(declared_charset("text/html", "<p>none</p>"), "");
    EXPECT_EQ(decode_to_utf8("caf\xe9", "latin1"), "café");
    EXPECT_EQ(decode_to_utf8("caf\xe9", ""), "café");  // undeclared and not UTF-8: windows-1252
    EXPECT_EQ(decode_to_utf8("\xEF\xBB\xBFok", ""), "ok");
    EXPECT_EQ(decode_to_utf8("caf\xc3\xa9", "no-such-charset"), "café");
    EXPECT_EQ(decode_to_utf8("a\xff" "b", "utf-8"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tovalin::skill
