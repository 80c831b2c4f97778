#include <gtest/gtest.h>

#include "utils/text.h"
#include "weixin_sdk/utils.h"

namespace tovalin::weixin {
namespace {

TEST(WeixinTextUtils, MarkdownBecomesPlainText) {
    struct Case { const char* markdown; const char* plain; };
    const Case cases[] = {
        {"**bold** and *italic*", "bold and italic"},
        {"[link](target)", "link"},
        {"see ![alt](img.png) here", "see  here"},
        {"```txt\nx = 1\n```", "x = 1"},
        {"use `code` now", "use code now"},
        {"```\n`a` **b**\n```", "a b"},  // fenced first, then the rest still applies to its content
        {"| a | b |\n|---|---|\n| 1 | 2 |", "a  b\n\n1  2"},
        {"file_name_here", "filenamehere"},
        {"__strong__ ~~gone~~", "strong gone"},
        {"# Title", "Title"},
        {"> quoted", "quoted"},
        {"above\n---\nbelow", "above\n\nbelow"},
        {"a\n\n\n\n\nb", "a\n\nb"},
        {"#\nnext", "next"},  // the heading mark's white space may run across the line break
        {"  中文 **粗体**  ", "中文 粗体"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markdown);
        EXPECT_EQ(markdown_to_plain_text(c.markdown), c.plain);
    }
}

TEST(WeixinTextUtils, ChunkingByLengthAndParagraphs) {
    const std::string t4000(4000, 'a');
    EXPECT_EQ(chunk_text(t4000), std::vector<std::string>{t4000});
    EXPECT_EQ(chunk_text(""), std::vector<std::string>{""});
    const auto hard = chunk_text(std::string(4001, 'a'), 4000, false);
    ASSERT_EQ(hard.size(), 2u);
    EXPECT_EQ(hard[0].size(), 4000u);
    EXPECT_EQ(hard[1], "a");

    const std::string paras = "Paragraph 1\n\nParagraph 2\n\nParagraph 3";
    EXPECT_EQ(chunk_text(paras, 20), (std::vector<std::string>{"Paragraph 1", "Paragraph 2", "Paragraph 3"}));
    EXPECT_EQ(chunk_text(paras, 30), (std::vector<std::string>{"Paragraph 1\n\nParagraph 2", "Paragraph 3"}));

    EXPECT_THROW(chunk_text("abc", 0), std::invalid_argument);
}

TEST(WeixinTextUtils, LongParagraphsCutAfterASentenceEndInTheUpperHalf) {
    // ". " at position 15 lies in the searched range 19 down to 11.
    const std::string para = std::string(15, 'a') + ". " + std::string(33, 'b');
    const auto pieces = chunk_text(para, 20);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::string(15, 'a') + ".");
    for (const auto& p : pieces) EXPECT_LE(utils::cp_length(p), 20u);

    // A sentence end in the lower half is not a cutting point: a hard cut at the limit.
    const std::string early = "aaaa. " + std::string(30, 'c');
    EXPECT_EQ(chunk_text(early, 20)[0], "aaaa. " + std::string(14, 'c'));

    // Code points, not bytes: 25 Chinese characters with limit 10 give pieces of 10, 10 and 5.
    std::string han;
    for (int i = 0; i < 25; ++i) han += "字";
    const auto hp = chunk_text(han, 10);
    ASSERT_EQ(hp.size(), 3u);
    EXPECT_EQ(utils::cp_length(hp[0]), 10u);
    EXPECT_EQ(utils::cp_length(hp[2]), 5u);

    // The rest of a long paragraph may join the following short one.
    const auto joined = chunk_text(std::string(25, 'x') + "\n\nyy", 20);
    EXPECT_EQ(joined, (std::vector<std::string>{std::string(20, 'x'), std::string(5, 'x') + "\n\nyy"}));
}

TEST(WeixinTextUtils, ChunksAreValidUtf8EvenFromBrokenText) {
    // A stray byte used to come back as a Latin-1 letter ("\xFF" as "ÿ"); it is a replacement character.
    const auto pieces = chunk_text("ab\xFF" "cd\xE4\xB8", 3, false);
    EXPECT_EQ(pieces, (std::vector<std::string>{"ab\xEF\xBF\xBD", "cd\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
}

// Every piece is within its limit in the unit asked for, and no cut falls inside what a reader sees as
// one character: every later flag still reads 🇨🇳, accents stay on their letters, joined emoji whole.
TEST(WeixinTextUtils, PiecesAreCutBetweenGraphemeClusters) {
    using utils::TextUnit;
    const auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string family = "👨‍👩‍👧‍👦";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        TextUnit unit;
        bool paragraphs;
        std::string cluster;  // what every piece is made of, after a leading "x" in the text
    };
    const Case cases[] = {
        {"flags by code points", "x" + repeat("🇨🇳", 50), 9, TextUnit::code_points, false, "🇨🇳"},
        {"flags by bytes", "x" + repeat("🇨🇳", 50), 30, TextUnit::utf8_bytes, true, "🇨🇳"},
        {"accents by code points", "x" + repeat("e\u0301", 40), 7, TextUnit::code_points, true, "e\u0301"},
        {"families by bytes", "x" + repeat(family, 12), 60, TextUnit::utf8_bytes, false, family},
        {"skin tones by code points", "x" + repeat("👍🏽", 30), 5, TextUnit::code_points, true, "👍🏽"},
        {"CJK by bytes", "x" + repeat("答", 30), 8, TextUnit::utf8_bytes, true, "答"},
        {"Hangul jamo by code points", "x" + repeat("\u1100\u1161\u11A8", 20), 8, TextUnit::code_points, false,
         "\u1100\u1161\u11A8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = chunk_text(c.text, c.limit, c.paragraphs, c.unit);
        ASSERT_GT(pieces.size(), 1u);
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto& p = pieces[i];
            EXPECT_LE(utils::text_length(p, c.unit), c.limit);
            ASSERT_FALSE(p.empty());
            std::string_view rest(p);
            if (i == 0) rest.remove_prefix(1);  // the "x"
            while (rest.starts_with(c.cluster)) rest.remove_prefix(c.cluster.size());
            EXPECT_TRUE(rest.empty()) << "piece " << i << " splits a cluster";
            joined += p;
        }
        EXPECT_EQ(joined, c.text);
    }
    // A sentence end whose space carries a combining mark is no cutting point.
    const auto pieces = chunk_text(std::string(12, 'a') + ". \u0301" + std::string(10, 'b'), 20);
    EXPECT_EQ(pieces[0], std::string(12, 'a') + ". \u0301" + std::string(5, 'b'));
    // A sentence end in the upper half still cuts by bytes.
    EXPECT_EQ(chunk_text("答答答答答答. " + std::string(30, 'b'), 30, true, TextUnit::utf8_bytes)[0], "答答答答答答.");
}

TEST(WeixinTextUtils, SmallHelpers) {
    EXPECT_EQ(truncate_string("abcdefgh", 5), "ab...");
    EXPECT_EQ(truncate_string("abc", 5), "abc");
    EXPECT_EQ(truncate_string("中文中文中文", 5), "中文...");
    EXPECT_EQ(truncate_string("abcdefgh", 2), "ab");  // shorter than the suffix
    EXPECT_EQ(truncate_string("abcdefgh", 5, "…"), "abcd…");
    EXPECT_EQ(truncate_string("🇨🇳🇨🇳🇨🇳", 5), "🇨🇳...");  // never half a flag

    const auto id = generate_short_id();
    EXPECT_EQ(id.size(), 11u);
    EXPECT_EQ(id.rfind("wx_", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_NE(generate_short_id("m"), generate_short_id("m"));

    struct Case { const char* path; bool remote; };
    const Case cases[] = {{"http://x", true}, {"https://x/y", true}, {"HTTP://x", false},
                          {"ftp://x", false},  {"/tmp/a.png", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_remote_url(c.path), c.remote);
        EXPECT_EQ(is_local_file_path(c.path), !c.remote);
    }

    EXPECT_EQ(normalize_weixin_user_id("wxid_abc"), std::string("wxid_abc") + std::string(WEIXIN_USER_ID_SUFFIX));
    EXPECT_EQ(normalize_weixin_user_id("abc@other"), "abc@other");
    EXPECT_EQ(WEIXIN_USER_ID_SUFFIX.front(), '@');
}

}  // namespace
}  // namespace tovalin::weixin
