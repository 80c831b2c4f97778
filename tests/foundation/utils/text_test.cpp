#include "utils/text.h"

#include <gtest/gtest.h>

#include <set>

using namespace tovalin::utils;

TEST(CodePoints, CountAndCutNeverSplitACharacter) {
    const std::string text = "a\xF0\x9F\x98\x80\xE4\xB8\xAD\xC3\xA9";  // "a😀中é"
    EXPECT_EQ(cp_length(text), 4u);
    EXPECT_EQ(cp_cut(text, 2), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(cp_cut(text, 99), text);
    EXPECT_EQ(cp_substr(text, 2, 1), "\xE4\xB8\xAD");
    EXPECT_EQ(cp_substr(text, 3), "\xC3\xA9");
    EXPECT_EQ(cp_substr(text, 9), "");
    EXPECT_EQ(cp_truncate(text, 4), text);
    EXPECT_EQ(cp_truncate(text, 3), "a\xF0\x9F\x98\x80\xE4\xB8\xAD...");
}

TEST(CodePoints, InvalidBytesCountAsOneAndAreReplaced) {
    const std::string broken = "ab\xE4\xB8";  // a character cut in the middle, as an LLM delta may be
    EXPECT_FALSE(is_valid_utf8(broken));
    EXPECT_EQ(cp_length(broken), 4u);
    EXPECT_EQ(to_valid_utf8(broken), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
}

TEST(CodePoints, DecodeAndEncodeRoundTripAsTheLossyDecodeDoes) {
    struct Case { const char* name; std::string utf8; std::u32string code_points; std::string written; };
    const std::string valid = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";  // "aé中😀" U+10FFFF
    const Case cases[] = {
        {"valid", valid, U"a\u00E9\u4E2D\U0001F600\U0010FFFF", valid},
        {"empty", "", U"", ""},
        {"cut character", "ab\xE4\xB8", U"ab\uFFFD\uFFFD", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"lead then ASCII", "\xC3" "A", U"\uFFFDA", "\xEF\xBF\xBD" "A"},
        {"stray continuation", "\x80x", U"\uFFFDx", "\xEF\xBF\xBDx"},
        {"Latin-1 byte", "\xFF", U"\uFFFD", "\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAF", U"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u32string decoded = utf8_to_u32(c.utf8);
        EXPECT_EQ(decoded, c.code_points);
        EXPECT_EQ(decoded.size(), cp_length(c.utf8));
        EXPECT_EQ(utf8_from_u32(decoded), c.written);
        EXPECT_EQ(utf8_from_u32(decoded), to_valid_utf8(c.utf8));
    }
}

TEST(CodePoints, ValuesThatHaveNoUtf8FormAreWrittenAsReplacement) {
    const std::u32string unwritable = {U'x', char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0x7FFFFFFF}};
    const std::string written = utf8_from_u32(unwritable);
    EXPECT_TRUE(is_valid_utf8(written));
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(written, "x" + fffd + fffd + fffd + fffd);
    std::string appended = "a";
    append_utf8(appended, U'\u00E9');
    EXPECT_EQ(appended, "a\xC3\xA9");
}

// Expected texts come from Python's json.dumps on the same object.
// Cuts end between what a reader sees as characters, whether the limit counts code points or bytes.
TEST(GraphemeCut, HeadsEndBetweenClusters) {
    using enum TextUnit;
    const std::string flag = "🇨🇳";                 // two regional indicators, 8 bytes
    const std::string family = "👨‍👩‍👧‍👦";           // four people joined by three ZWJ: 7 code points, 25 bytes
    const std::string thumb = "👍🏽";                // with a skin tone: 2 code points, 8 bytes
    const std::string e_acute = "e\u0301";            // a letter and a combining accent
    const std::string gak = "\u1100\u1161\u11A8";     // a Hangul syllable written in three jamo
    std::string flags;
    for (int i = 0; i < 100; ++i) flags += flag;
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        TextUnit unit;
        std::string head;
    };
    const Case cases[] = {
        {"fits whole", "abc", 3, code_points, "abc"},
        {"zero limit", "abc", 0, code_points, ""},
        {"empty text", "", 5, utf8_bytes, ""},
        {"combining accent stays with its letter", e_acute + e_acute, 3, code_points, e_acute},
        {"two accents", "xa\u0308\u0323b", 3, code_points, "x"},
        {"accent by bytes", e_acute + e_acute, 4, utf8_bytes, e_acute},
        {"flag pair by code points", "x" + flag + flag, 4, code_points, "x" + flag},
        {"flag pair by bytes", flag + flag, 12, utf8_bytes, flag},
        {"flag pairs counted from the run's start", flags, 101, code_points, flags.substr(0, 50 * 8)},
        {"flag pairs far in, by bytes", "ab" + flags, 2 + 8 * 37 + 5, utf8_bytes, "ab" + flags.substr(0, 37 * 8)},
        {"joined family stays whole", "a" + family, 5, code_points, "a"},
        {"joined family by bytes", family + family, 40, utf8_bytes, family},
        {"skin tone stays with its emoji", thumb + thumb, 3, code_points, thumb},
        {"skin tone by bytes", thumb + thumb, 10, utf8_bytes, thumb},
        {"CJK by code points", "中文字", 2, code_points, "中文"},
        {"CJK by bytes never splits a character", "中文字", 7, utf8_bytes, "中文"},
        {"Hangul jamo form one syllable", gak + "\u1100\u1161", 4, code_points, gak},
        {"Hangul LV and T", "x\uAC00\u11A8", 2, code_points, "x"},
        {"precomposed Hangul by bytes", "한국어", 8, utf8_bytes, "한국"},
        {"CR LF together", "a\r\nb", 2, code_points, "a"},
        {"spacing mark", "x\u0915\u093F", 2, code_points, "x"},
        {"prepend", "x\u0600\u0661", 2, code_points, "x"},
        {"a first cluster over the limit is cut between code points", family, 6, code_points,
         family.substr(0, family.size() - 4)},
        {"a first code point over a byte limit is taken whole", "😀x", 2, utf8_bytes, "😀"},
        {"an invalid byte counts as one", "ab\xFF" "cd", 3, code_points, "ab\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = grapheme_head(c.text, c.limit, c.unit);
        EXPECT_EQ(c.text.substr(0, n), c.head);
    }
}

TEST(GraphemeCut, BoundariesAndTruncation) {
    const std::string text = "a🇨🇳e\u0301";
    std::set<std::size_t> boundaries;
    for (std::size_t at = 0; at <= text.size(); ++at)
        if (is_grapheme_boundary(text, at)) boundaries.insert(at);
    EXPECT_EQ(boundaries, (std::set<std::size_t>{0, 1, 9, 12}));

    EXPECT_EQ(grapheme_truncate("abc", 3, "..."), "abc");
    EXPECT_EQ(grapheme_truncate("🇨🇳🇨🇳🇨🇳", 4, "…"), "🇨🇳…");
    EXPECT_EQ(grapheme_truncate("中文中文", 8, "..", TextUnit::utf8_bytes), "中文..");
    EXPECT_EQ(grapheme_truncate("abcdef", 2, "..."), "ab");  // the suffix alone is over the limit
    EXPECT_EQ(text_length("中文", TextUnit::utf8_bytes), 6u);
    EXPECT_EQ(text_length("中文", TextUnit::code_points), 2u);
}

TEST(JsonText, MatchesPythonByteForByte) {
    const auto obj = ordered_json::parse(R"({"b": 1, "a": [1, 2.5, {"x": null}], "中文": "héllo\n\"q\"\t\u0001\u007f",
        "emoji": "😀", "e": {}, "l": [], "f": [1.0, 1e16, 1e15, 0.0001, 1e-05, -0.0, 123456789.125, 1.5e300, 0.1]})");
    EXPECT_EQ(json_dumps(obj),
              "{\"b\": 1, \"a\": [1, 2.5, {\"x\": null}], \"中文\": \"héllo\\n\\\"q\\\"\\t\\u0001\x7f\", \"emoji\": \"😀\", "
              "\"e\": {}, \"l\": [], \"f\": [1.0, 1e+16, 1000000000000000.0, 0.0001, 1e-05, -0.0, 123456789.125, "
              "1.5e+300, 0.1]}");
    EXPECT_EQ(json_dumps(obj, {.indent = 2}),
              "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    {\n      \"x\": null\n    }\n  ],\n  \"中文\": "
              "\"héllo\\n\\\"q\\\"\\t\\u0001\x7f\",\n  \"emoji\": \"😀\",\n  \"e\": {},\n  \"l\": [],\n  \"f\": [\n    1.0,\n"
              "    1e+16,\n    1000000000000000.0,\n    0.0001,\n    1e-05,\n    -0.0,\n    123456789.125,\n    1.5e+300,\n"
              "    0.1\n  ]\n}");
    EXPECT_EQ(json_dumps(obj, {.ensure_ascii = true}),
              "{\"b\": 1, \"a\": [1, 2.5, {\"x\": null}], \"\\u4e2d\\u6587\": \"h\\u00e9llo\\n\\\"q\\\"\\t\\u0001\\u007f\", "
              "\"emoji\": \"\\ud83d\\ude00\", \"e\": {}, \"l\": [], \"f\": [1.0, 1e+16, 1000000000000000.0, 0.0001, "
              "1e-05, -0.0, 123456789.125, 1.5e+300, 0.1]}");
}

TEST(JsonText, KeepsInsertionOrderAndSurvivesBadText) {
    ordered_json o;
    o["z"] = 1;
    o["a"] = std::string("cut \xE4\xB8");  // would make nlohmann's dump() throw
    o["nan"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(json_dumps(o), "{\"z\": 1, \"a\": \"cut \xEF\xBF\xBD\xEF\xBF\xBD\", \"nan\": NaN}");
    EXPECT_EQ(json_dumps(nlohmann::json{{"b", 1}, {"a", 2}}), "{\"a\": 2, \"b\": 1}");
    EXPECT_FALSE(json_parse("{not json").has_value());
    EXPECT_EQ(json_parse(R"({"z": 1, "a": 2})")->begin().key(), "z");
}

TEST(FormatNamed, ReplacesNamesAndKeepsEscapedBraces) {
    EXPECT_EQ(format_named("Hi {name}, {{literal}} {n}", {{"name", "Ann"}, {"n", "3"}}), "Hi Ann, {literal} 3");
    EXPECT_EQ(format_named("{a}{missing}", {{"a", "x"}}, /*keep_missing=*/true), "x{missing}");
    EXPECT_THROW(format_named("{missing}", {}), FormatError);
    EXPECT_THROW(format_named("oops {", {}), FormatError);
}

TEST(StoredTime, IsUtcPlusEightWithMicroseconds) {
    using namespace std::chrono;
    const sys_time<microseconds> utc = sys_days(year(2026) / 12 / 14) + hours(20) + minutes(5) + seconds(7) +
                                       microseconds(42);
    const auto stored = to_stored(utc);
    EXPECT_EQ(format_stored(stored), "2026-12-15 04:05:07.000042");  // crosses midnight in UTC+8
    EXPECT_EQ(isoformat_stored(stored), "2026-12-15T04:05:07.000042");
    EXPECT_EQ(from_stored(stored), utc);
    EXPECT_EQ(iso8601_utc(utc), "2026-12-14T20:05:07.000042+00:00");
    EXPECT_EQ(iso8601_utc(sys_days(year(2026) / 1 / 2)), "2026-01-02T00:00:00+00:00");

    const struct { const char* text; const char* back; } cases[] = {
        {"2026-12-15 04:05:07.000042", "2026-12-15 04:05:07.000042"},
        {"2026-12-15T04:05:07", "2026-12-15 04:05:07.000000"},
        {"2026-12-15 04:05:07.5", "2026-12-15 04:05:07.500000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_stored(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(format_stored(*parsed), c.back);
    }
    for (const char* bad : {"", "2026-13-01 00:00:00", "2026-02-30 00:00:00", "yesterday", "2026-12-15 04:05:07.",
                            "2026-12-15 04:05:07.1234567"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_stored(bad).has_value());
    }
}

TEST(Uuid4, HasVersionAndVariantAndIsUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = uuid4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(JsonParse, RefusesNestingPastTheLimitBeforeBuildingAnything) {
    const auto nested = [](std::size_t levels, std::string_view open = "[", std::string_view close = "]") {
        std::string out;
        for (std::size_t i = 0; i < levels; ++i) out += open;
        out += "1";
        for (std::size_t i = 0; i < levels; ++i) out += close;
        return out;
    };
    EXPECT_TRUE(json_parse(nested(kMaxJsonDepth)).has_value());
    EXPECT_TRUE(json_parse_unordered(nested(kMaxJsonDepth)).has_value());

    // Texts whose tree would exhaust the stack when built or copied: refused with the ordinary parse
    // failure, whether or not the rest of the text is JSON.
    std::string object_chain;
    for (int i = 0; i < 6000; ++i) object_chain += "{\"a\":";
    const std::string cases[] = {nested(kMaxJsonDepth + 1), nested(6000), object_chain, std::string(100000, '[')};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        std::string error;
        EXPECT_FALSE(json_parse(text, &error).has_value());
        EXPECT_NE(error.find("nested deeper than 512 levels"), std::string::npos) << error;
        EXPECT_FALSE(json_parse_unordered(text).has_value());
        EXPECT_THROW(json_parse_or_throw(text), nlohmann::json::parse_error);
    }
    try {
        json_parse_or_throw("  " + nested(kMaxJsonDepth + 1));
        ADD_FAILURE() << "no throw";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(e.byte, 2u + kMaxJsonDepth + 1);  // where the level past the limit opens
    }

    // Brackets inside strings (escaped quotes included) are text, not nesting.
    const std::string in_string = "[\"\\\"" + std::string(5000, '[') + "\"]";
    EXPECT_TRUE(json_parse(in_string).has_value());
    EXPECT_TRUE(json_depth_within(in_string, 1));
    EXPECT_FALSE(json_depth_within("[[1]]", 1));
}

TEST(JsonParse, GivesTheParsersReasonForOtherFailures) {
    const struct { const char* text; const char* reason; } cases[] = {
        {"{not json", "parse error"},
        {"[1e400]", "number overflow"},  // out_of_range, not parse_error: still an ordinary failure
        {"", "parse error"},
        {"{\"a\": 1} trailing", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(json_parse(c.text, &error).has_value());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_THROW(json_parse_or_throw(c.text), nlohmann::json::exception);
    }
    EXPECT_EQ(json_parse_unordered(R"({"z": 1, "a": 2})")->begin().key(), "a");
    EXPECT_EQ(json_parse_or_throw(R"({"z": 1, "a": 2})").begin().key(), "z");
}

TEST(AsciiText, LowerTrimAndCompareTouchOnlyAscii) {
    EXPECT_EQ(ascii_lower("Content-Type: ÄB\xC3\x89z"), "content-type: Äb\xC3\x89z");
    EXPECT_TRUE(ascii_iequals("Authorization", "aUTHORIZATION"));
    EXPECT_FALSE(ascii_iequals("é", "É"));
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    EXPECT_EQ(trim(" \t\r\n\v\fa b\t \n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // non-breaking space is not ASCII white space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(ascii_upper("ras_key \xC3\xA9-9z"), "RAS_KEY \xC3\xA9-9Z");
}

TEST(PyStrip, StripsWhatPythonCountsAsWhiteSpace) {
    struct Case { const char* name; std::string text; std::string stripped; };
    const Case cases[] = {
        {"ASCII", " \t\r\n\v\fa b\t \n", "a b"},
        {"no-break and ideographic", "\xC2\xA0\xE3\x80\x80x y\xE3\x80\x80\xC2\xA0", "x y"},
        {"file and unit separators", "\x1C\x1Dx\x1E\x1F", "x"},
        {"next line and line separator", "\xC2\x85x\xE2\x80\xA8", "x"},
        {"only space", " \xE3\x80\x80\n", ""},
        {"zero-width space is no space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"inner space kept", "a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
        {"invalid UTF-8 kept whole", " a\xFF ", " a\xFF "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(py_strip(c.text), c.stripped);
    }
    // The view form, for text already known to be valid, strips up to an invalid byte.
    EXPECT_EQ(py_strip_view("\xE3\x80\x80 a b\n\xC2\x85"), "a b");
    EXPECT_EQ(py_strip_view(" a\xFF "), "a\xFF");
}

TEST(AsciiText, SplitDottedKeepsEmptySegments) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_dotted("llm.profiles.a"), (V{"llm", "profiles", "a"}));
    EXPECT_EQ(split_dotted("a..b."), (V{"a", "", "b", ""}));
    EXPECT_EQ(split_dotted(""), (V{""}));
}

TEST(ContentText, TakesStringAndTextPartsInOrder) {
    const auto content = ordered_json::parse(R"([
        "one", {"type": "image_url", "image_url": {"url": "x"}}, {"type": "text", "text": "two"},
        {"type": "text", "text": 3}, {"type": "text"}, 4, {"text": "untyped"}, {"type": "text", "text": ""}])");
    EXPECT_EQ(content_part_texts(content), (std::vector<std::string>{"one", "two", "", "", ""}));
    EXPECT_EQ(content_text(content), "one\ntwo\n\n\n");
    EXPECT_EQ(content_text(content, " "), "one two   ");
    // Every part counts, each map by its "text": the form a request's messages are flattened to.
    EXPECT_EQ(content_text(content, " ", ContentParts::every_part), "one  two 3  4 untyped ");
    EXPECT_EQ(content_text(nlohmann::json::parse(R"([{"type": "text", "text": "a"}, "b"])"), ""), "ab");
    EXPECT_EQ(content_text(ordered_json("plain")), "plain");
    EXPECT_EQ(content_text(ordered_json()), "");
    EXPECT_EQ(content_text(ordered_json::object()), "");
}

TEST(UrlCredentials, AreRemovedFromEveryAddressInAText) {
    const struct { const char* in; const char* out; } cases[] = {
        {"HTTP status 503 for url 'http://user:pass@host:8/v1/embeddings'", "HTTP status 503 for url 'http://host:8/v1/embeddings'"},
        {"a https://token@h/x and ftp://a:b@c", "a https://h/x and ftp://c"},
        {"https://host/path?next=a@b#frag@x", "https://host/path?next=a@b#frag@x"},  // '@' after the host is data
        {"user:p@ss@host without a scheme", "user:p@ss@host without a scheme"},
        {"http://u:p@ss@host/", "http://host/"},
        {"no address at all", "no address at all"},
        {"trailing ://", "trailing ://"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_url_credentials(c.in), c.out) << c.in;
}

TEST(ExceptionText, SaysWhatAFailedTaskThrewWhateverItThrew) {
    EXPECT_EQ(exception_text(nullptr), "");
    EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("socket closed"))), "socket closed");
    EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown error");
}
