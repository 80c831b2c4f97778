#include "utils/regex.h"

#include <gtest/gtest.h>

using namespace tovalin::utils;

namespace {
std::vector<std::string> whole(const std::vector<RegexMatch>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.str());
    return out;
}
}  // namespace

// Expected values come from Python's re module on the same inputs.
TEST(Regex, WordClassesFollowUnicode) {
    EXPECT_EQ(whole(Regex(R"(\w+)").find_all("naïve café 日本語 x_1")),
              (std::vector<std::string>{"naïve", "café", "日本語", "x_1"}));
    EXPECT_EQ(whole(Regex(R"(\b\w)").find_all("über straße")), (std::vector<std::string>{"ü", "s"}));
    EXPECT_TRUE(Regex("STRASSE|Über", kIgnoreCase).search("über").has_value());
}

TEST(Regex, EmptyMatchesStepLikePython) {
    EXPECT_EQ(whole(Regex(R"(\w*)").find_all("ab c")), (std::vector<std::string>{"ab", "", "c", ""}));
    EXPECT_EQ(Regex("x*").sub("abxd", "-"), "-a-b--d-");
    EXPECT_EQ(Regex(R"(\b)").split("a b"), (std::vector<std::string>{"", "a", " ", "b", ""}));
    EXPECT_EQ(whole(Regex("").find_all("日本")), (std::vector<std::string>{"", "", ""}));  // steps whole characters
}

TEST(Regex, SubstituteSplitAndGroups) {
    EXPECT_EQ(Regex(R"((?P<w>\w+) (\w+))").sub("hello wörld", R"(\2 \g<w>)"), "wörld hello");
    EXPECT_EQ(Regex("a").sub("aaa", "b", 2), "bba");
    EXPECT_EQ(Regex(R"((,)\s*)").split("a, b,c"), (std::vector<std::string>{"a", ",", "b", ",", "c"}));
    const auto m = Regex(R"((?<tag>\w+)=(\d+)?)").search("  key=");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->str("tag"), "key");
    EXPECT_FALSE(m->group(2).has_value());
    EXPECT_EQ(m->start(), 2u);
    EXPECT_EQ(Regex("<a>.*</a>", kDotAll).search("<a>\n</a>")->str(), "<a>\n</a>");
    EXPECT_FALSE(Regex("<a>.*</a>").search("<a>\n</a>").has_value());
    EXPECT_TRUE(Regex("abc").fullmatch("abc").has_value());
    EXPECT_FALSE(Regex("abc").fullmatch("abcd").has_value());
    EXPECT_FALSE(Regex("b").match("ab").has_value());
    EXPECT_EQ(Regex(regex_escape("a.b*(c)")).search("xa.b*(c)y")->str(), "a.b*(c)");
}

TEST(Regex, BadPatternsAndTemplatesAreClearErrors) {
    EXPECT_THROW(Regex("(unclosed"), RegexError);
    EXPECT_THROW(Regex("(a)").sub("a", R"(\2)"), RegexError);
    EXPECT_THROW(Regex("(a)").sub("a", R"(\g<nope>)"), RegexError);
    EXPECT_THROW(Regex("(a)").sub("a", R"(\q)"), RegexError);
}

TEST(Regex, RunawayMatchesAndInvalidTextAreNoMatch) {
    // Catastrophic backtracking on a hostile subject must end (as no match), not hang.
    const std::string hostile(5000, 'a');
    EXPECT_FALSE(Regex("(a+)+b").search(hostile).has_value());
    EXPECT_FALSE(Regex("(?:(?:a|aa)*?)*c").search(hostile).has_value());
    EXPECT_FALSE(Regex("a").search("a\xE4\xB8").has_value());
}

// The check for already-validated text answers as search() does, Unicode classes and case folding
// included.
TEST(Regex, FoundInValidUtf8AgreesWithSearch) {
    const struct {
        const char* pattern;
        unsigned flags;
        const char* subject;
    } cases[] = {
        {R"(<\|[a-zA-Z_0-9\x{2581}]+\|>)", kRegexNone, "text <|im_end|>"},
        {R"(<\|[a-zA-Z_0-9\x{2581}]+\|>)", kRegexNone, "plain text, no marker"},
        {R"(\bstraße\b)", kIgnoreCase, "Die STRASSE und die Straße"},
        {R"(日本\w+)", kRegexNone, "語 日本語です"},
        {R"(\[TOOL_CALLS\]\s*\[.*?\])", kDotAll, "[TOOL_CALLS]\n[{\"a\":1}]"},
        {"x", kRegexNone, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        const Regex re(c.pattern, c.flags);
        EXPECT_EQ(re.found_in_valid_utf8(c.subject), re.search(c.subject).has_value());
    }
    EXPECT_TRUE(Regex("é").found_in_valid_utf8("café"));
}
