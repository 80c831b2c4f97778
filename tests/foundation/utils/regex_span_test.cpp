#include <gtest/gtest.h>

#include "utils/regex.h"

using namespace tovalin::utils;

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans spans_of(const Regex& re, std::string_view subject) {
    Spans out;
    re.for_each_span(subject, [&](std::size_t b, std::size_t e) { out.emplace_back(b, e); });
    return out;
}

TEST(RegexSpans, SameMatchesAsFindAll) {
    struct Case {
        const char* pattern;
        std::string subject;
    };
    const Case cases[] = {
        {R"(\w*)", "ab c"},
        {"", "日本"},
        {R"(\s+(?!\S)|\s+)", "a   b \n\n c  "},
        {R"(\p{L}+|\p{N}{1,3})", "abc12345 日本語 x"},
        {"x*", "abxd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const Regex re(c.pattern);
        Spans expected;
        for (const auto& m : re.find_all(c.subject)) expected.emplace_back(m.start(), m.end());
        EXPECT_EQ(spans_of(re, c.subject), expected);
    }
    EXPECT_TRUE(spans_of(Regex(R"(\w+)"), "ok \xff bad").empty());  // invalid UTF-8: no match at all
}

}  // namespace
