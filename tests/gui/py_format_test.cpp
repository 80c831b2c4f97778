// Python's text forms and formatting styles, checked case by case against python3 itself.
#include <gtest/gtest.h>

#include "gui/i18n/py_format.h"
#include "python_oracle_helper.h"

namespace tovalin::gui {
namespace {

using test::run_python_oracle;

// Each case: [style, template, values]; Python answers ["ok", text] or [exception name, message].
constexpr const char* kFormatOracle = R"(
import json, sys
out = []
for style, text, values in json.load(open(sys.argv[1])):
    try:
        out.append(["ok", text.format(**values) if style == "brace" else text % values])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
)";

// Each row goes through both sides with the same values: Python's answers come back in table
// order, so expected[i] belongs to table[i]. A row passes when both give the same text, or both
// raise the same kind of error with the same message.
TEST(PyFormat, BothStylesMatchPythonOnTheTable) {
    // nlohmann builds an object only when each element of a braced list is a pair starting with a
    // string. So {"a", 1} becomes the array ["a", 1], while the doubled braces around "k" make the
    // object {"k": "it's"}.
    const ordered_json v = {{"name", "Ada"}, {"count", 5},   {"ratio", 2.25}, {"flag", true},
                            {"none", nullptr}, {"items", {"a", 1}}, {"map", {{"k", "it's"}}}, {"neg", -7}};
    // Rows that Python refuses stand among the valid ones, because error kinds and messages are
    // compared too. Among the valid ones, {count:05} gives 00005, {name:*^7} gives \*\*Ada\*\*,
    // and {ratio:.1f} gives 2.2, since 2.25 is an exact tie and goes to the even digit. The last
    // two rows give results of several hundred characters, 402 for {ratio:.400f}, so a result cut
    // to a short buffer would show.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"brace", "Hello {name}, you have {count} new"},
        {"brace", "{count} {flag} {none} {items} {map} {ratio}"},
        {"brace", "unused values are ignored"},
        {"brace", "{{literal}} and {name}"},
        {"brace", "{missing}"},
        {"brace", "a lone { brace"},
        {"brace", "a lone } brace"},
        {"brace", "{name"},
        {"brace", "{}"},
        {"brace", "{0}"},
        {"brace", "{name!r} {name!s} {map!r}"},
        {"brace", "{name!x}"},
        {"brace", "[{name:>6}] [{name:<6}] [{name:^7}] [{name:*^7}] [{name:.2}]"},
        {"brace", "[{count:05}] [{count:+d}] [{neg:6}] [{count:x}] [{count:#b}] [{ratio:.1f}] [{ratio:8.3f}]"},
        {"brace", "{count:,} {ratio:%}"},
        {"brace", "{name:d}"},
        {"brace", "{count:.2}"},
        {"brace", "中文 {name} 测试"},
        {"percent", "%(name)s has %(count)d items (%(ratio).1f%%)"},
        {"percent", "%(name)r %(map)s %(flag)s %(none)s"},
        {"percent", "[%(name)8s] [%(name)-8s] [%(count)05d] [%(neg)+d] [%(count)x] [%(ratio)e]"},
        {"percent", "%(flag)d %(ratio)d"},
        {"percent", "%(missing)s"},
        {"percent", "%(name"},
        {"percent", "%(name)"},
        {"percent", "%(name)q"},
        {"percent", "%(name)d"},
        {"percent", "%s then %(name)s"},
        {"percent", "%(name)s then %s"},
        {"percent", "%(name).2s|%(count)5.3d"},
        {"brace", "{ratio:.400f}"},
        {"percent", "%(ratio).400e|%(count)300d"},
    };
    ordered_json cases = ordered_json::array();
    // Three elements make a JSON array, and each case carries its own copy of the values, as the
    // Python loop unpacks a style, a template and values from every entry.
    for (const auto& [style, text] : table) cases.push_back({style, text, v});
    const ordered_json expected = run_python_oracle(kFormatOracle, cases);
    // A failed oracle run answers null, whose size is 0, so the test stops here before the loop
    // indexes into it.
    ASSERT_EQ(expected.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [style, text] = table[i];
        SCOPED_TRACE(style + ": " + text);
        try {
            const std::string got = style == "brace" ? py_format(text, v) : py_percent(text, v);
            // If Python raised, slot 0 holds the exception's name instead of "ok", so returning a
            // text where Python refuses fails the row.
            EXPECT_EQ(expected[i][0], "ok") << "Python raised " << expected[i][1] << " but we answered " << got;
            EXPECT_EQ(got, expected[i][1].get<std::string>());
        } catch (const PyFormatError& e) {
            // The reverse case fails here: when Python formatted the row, slot 0 is "ok", which is
            // compared with the kind of our error.
            EXPECT_EQ(e.kind(), expected[i][0].get<std::string>());
            EXPECT_EQ(std::string(e.what()), expected[i][1].get<std::string>());
        }
    }
}

// These expectations are written by hand, without Python.
TEST(PyFormat, RefusesAbsurdWidthsInsteadOfFillingThem) {
    const ordered_json v = {{"name", "x"}};
    // The width, about 1e11, fits in 64 bits but not in 32; the precision, about 1e20, fits in
    // neither. Both a number that parses and one that overflows must therefore be refused.
    for (const char* text : {"{name:>99999999999}", "{name:.99999999999999999999}"}) {
        try {
            (void)py_format(text, v);
            ADD_FAILURE() << text;
        } catch (const PyFormatError& e) {
            EXPECT_EQ(e.kind(), "ValueError");
        }
    }
    EXPECT_THROW((void)py_percent("%(name)99999999999999999999s", v), PyFormatError);
    // An ordinary width must still pad: one character in a field of 5 gets 4 spaces.
    EXPECT_EQ(py_format("{name:>5}", v), "    x");
}

TEST(PyText, StrAndReprMatchPython) {
    const ordered_json values = ordered_json::parse(R"([
        "plain", "it's", "say \"hi\"", "both ' and \"", "tab\there\nnew", "back\\slash",
        "nbsp\u00a0ideo\u3000zw\u200bdel\u007f", "中文", 0, -12, 2.5, 1.0, 1e16, 1e-5, 0.1,
        123456789012345678.0, true, false, null, [], {}, ["a", 1, null, [true]],
        {"a": 1, "b": "x", "c": {"d": [1.5]}}
    ])");
    const ordered_json expected = run_python_oracle(R"(
import json, sys
print(json.dumps([[str(v), repr(v)] for v in json.load(open(sys.argv[1]))]))
)", values);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].dump());
        EXPECT_EQ(py_str(values[i]), expected[i][0].get<std::string>());
        EXPECT_EQ(py_repr(values[i]), expected[i][1].get<std::string>());
    }
}

TEST(PyText, StripAndTruthFollowPython) {
    const std::vector<std::string> texts = {"  a b  ", "\t\n\r\x0b\x0c x \x1c\x1f", "\u3000全角\u3000", "\u00a0nb\u2028",
                                            "", "   ", "no-space", "a\u200bb"};
    ordered_json cases = ordered_json::array();
    for (const auto& t : texts) cases.push_back(t);
    const ordered_json expected = run_python_oracle(R"(
import json, sys
print(json.dumps([s.strip() for s in json.load(open(sys.argv[1]))]))
)", cases);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(py_strip(texts[i]), expected[i].get<std::string>()) << i;

    for (const auto& falsy : {ordered_json(nullptr), ordered_json(false), ordered_json(0), ordered_json(0.0),
                              ordered_json(""), ordered_json::array(), ordered_json::object()}) {
        EXPECT_FALSE(py_truthy(falsy)) << falsy.dump();
    }
    // Only emptiness counts for strings and containers, not what they hold: a blank string, [0]
    // and {"k": null} are all true.
    for (const auto& truthy : {ordered_json(true), ordered_json(-1), ordered_json(0.5), ordered_json(" "),
                               ordered_json::array({0}), ordered_json::object({{"k", nullptr}})}) {
        EXPECT_TRUE(py_truthy(truthy)) << truthy.dump();
    }
}

}  // namespace
}  // namespace tovalin::gui
