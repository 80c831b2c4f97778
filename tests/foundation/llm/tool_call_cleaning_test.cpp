#include "middleware/llm/tool_call_cleaning.h"

#include <gtest/gtest.h>

#include "middleware/llm/llm_records.h"
#include "support/temp_home.h"

using namespace tovalin::llm;

TEST(ToolCallCleaning, EdgeCases) {
    struct Case {
        const char* text;
        bool looks;
        const char* clean;
    };
    const Case cases[] = {
        // The end-of-turn marker is a control token: detected, removed, the text before it kept.
        {"All done.<|im_end|>", true, "All done."},
        // An opened and never closed tag swallows the rest of the text.
        {"Let me check.\n<tool_call>\n{\"name\": \"search\"", true, "Let me check.\n"},
        {"<function=get_weather>", true, ""},
        {"<function=get_weather>{\"city\": \"Paris\"}</function>", true, "{\"city\": \"Paris\"}"},
        // Short tag names end at a word boundary: <argument> is prose, <parameters> is markup.
        {"Wrap it in an <argument> tag.", false, "Wrap it in an <argument> tag."},
        {"Wrap it in a <parameters> tag.", true, "Wrap it in a  tag."},
        {"<Parameter name=\"x\">", true, ""},
        // White space and line breaks around removed markup stay.
        {"  Hello <|im_start|>\n\n world  ", true, "  Hello \n\n world  "},
        {"{\"name\": \"search\", \"arguments\": {\"q\": \"x\"}}", true, ""},
        {"a {\"name\": \"search\", \"arguments\": {\"filter\": {\"range\": {\"from\": 1}}}} b", true, "a  b"},
        {"{\"name\": \"search\", \"query\": 1}", false, ""},  // no argument key: not detected, but a block
        {"{\"name\": \"not an identifier\", \"arguments\": {}}", false, ""},
        // The unclosed bracket block runs to the end before the narrower form gets its turn.
        {"[TOOL_CALLS] [{\"name\": \"a\", \"arguments\": {}}] then text", true, ""},
        {"[TOOL_CALLS]{\"name\": \"a\"}[/TOOL_CALLS] then text", true, " then text"},
        {"functions.search:0<|tool_call_argument_begin|>{\"q\": 1}<|tool_call_argument_end|> ok", true, " ok"},
        {"\u273fFUNCTION\u273f: search\n\u273fARGS\u273f: {}\n\u273fRESULT\u273f: found", true, ": found"},
        {"<|fim\u2581begin|>x", true, "x"},
        {"plain answer with {braces} and [brackets]", false, "plain answer with {braces} and [brackets]"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_like_tool_call_text(c.text), c.looks);
        EXPECT_EQ(sanitize_content(c.text), c.clean);
        EXPECT_EQ(strip_control_tokens(c.text), c.clean);
    }
}

// The reference corpus holds what Python's `re` makes of the same patterns over random mixtures of
// markup, Unicode and white space (fixtures/make_cleaning_corpus.py writes it).
TEST(ToolCallCleaning, AgreesWithTheReferenceCorpus) {
    const auto text = tovalin::test::read_file(tovalin::test::source_dir() /
                                               "tests/foundation/llm/fixtures/cleaning_corpus.json");
    const auto corpus = Json::parse(text);
    ASSERT_GT(corpus.size(), 600u);
    int mismatches = 0;
    for (const auto& c : corpus) {
        const auto input = c["text"].get<std::string>();
        const bool looks = looks_like_tool_call_text(input);
        const auto clean = sanitize_content(input);
        if (looks != c["looks"].get<bool>() || clean != c["clean"].get<std::string>()) {
            ADD_FAILURE() << "input: " << input << "\nexpected looks=" << c["looks"] << " clean=" << c["clean"]
                          << "\ngot looks=" << looks << " clean=" << Json(clean);
            if (++mismatches > 10) break;
        }
    }
}

TEST(ToolCallCleaning, InvalidUtf8IsCleanedNotIgnored) {
    const std::string text = "ok \xff\xfe <tool_call>{}</tool_call> end";
    EXPECT_TRUE(looks_like_tool_call_text(text));
    EXPECT_EQ(sanitize_content(text), "ok \xEF\xBF\xBD\xEF\xBF\xBD  end");
}

// Texts built to make nested and lazy patterns work hard: each must come back (the result does not
// matter beyond being sane), proving that matching is bounded.
TEST(ToolCallCleaning, HostileTextsNeitherCrashNorHang) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        out.reserve(piece.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string texts[] = {
        repeat("{\"name\": \"a\", ", 20000),                  // JSON block starts, never closed
        repeat("{", 200000),                                   // deep nesting
        "{\"name\": \"a\", " + repeat("{\"x\": ", 50000),     // nested values without ends
        repeat("<tool_call", 20000),                           // tags that never close their '>'
        repeat("[TOOL_CALLS] [", 20000),                       // lazy runs to the end, many starts
        repeat("functions.a:1 {", 20000),
        repeat("\u273fFUNCTION\u273f", 20000),
        repeat("<|", 100000) + repeat("|>", 100000),
        std::string(1 << 20, 'x') + "<|im_end|>",             // a megabyte of prose
    };
    for (const auto& t : texts) {
        const auto clean = sanitize_content(t);
        EXPECT_LE(clean.size(), t.size());
        (void)looks_like_tool_call_text(t);
    }
    EXPECT_EQ(sanitize_content(std::string(1 << 20, 'x') + "<|im_end|>"), std::string(1 << 20, 'x'));
}
