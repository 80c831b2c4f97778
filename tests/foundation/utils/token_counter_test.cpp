/*
 * Checks token counting from the BPE merge up to whole conversations, against a JSON fixture of
 * known tokens, hand-computed numbers and the tokenizer itself. Rank files are loaded into
 * tokenizers, tokenizers feed the text and message counts, a memo keeps counts already made, and a
 * character-based estimate steps in when no rank file can be loaded. The folder for rank files,
 * the memo of each encoding and the log sinks are shared by the whole process, so a test that
 * changes one of them puts it back or clears it. Small rank files built in memory make ranks and
 * merges predictable enough to spell out expected tokens.
 */
#include "utils/token_counter.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/temp_home.h"
#include "utils/bpe_tokenizer.h"
#include "utils/digest.h"
#include "utils/logger.h"
#include "utils/resources.h"
#include "utils/text.h"

using namespace tovalin::utils;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const json& fixture() {
    // Parsed on first use and kept for the whole run. The object is const, so indexing cannot add
    // a missing key: each key a test reads must be present in the file.
    static const json data = json::parse(
        tovalin::test::read_file(tovalin::test::source_dir() / "tests/foundation/utils/fixtures/token_counts.json"));
    return data;
}

// Points the tokenizer at a folder without rank files for one test, then back at the resources.
class WithoutRankData : public tovalin::test::TempHome {
protected:
    // The folder setting is global, not part of the fixture object, so it would outlast the test
    // if TearDown did not reset it.
    void SetUp() override { set_encoding_dir_for_tests(home() / "no-ranks"); }
    void TearDown() override {
        // An empty path selects the packaged resources again. It comes before the base teardown,
        // so the tokenizer no longer points into the temporary home when that is torn down.
        set_encoding_dir_for_tests({});
        TempHome::TearDown();
    }
};

TEST(BpeTokenizer, GivesTheSameTokensAsJsTiktoken) {
    // A lower bound on the number of cases keeps a shortened fixture from passing with a loop that
    // hardly runs.
    ASSERT_GE(fixture()["cases"].size(), 20u);
    for (const char* encoding : {"cl100k_base", "o200k_base"}) {
        const auto bpe = load_encoding(encoding);
        for (const auto& c : fixture()["cases"]) {
            SCOPED_TRACE(std::string(encoding) + " / " + c["name"].get<std::string>());
            const std::string text = c["text"].get<std::string>();
            const auto expected = c[encoding]["tokens"].get<std::vector<std::uint32_t>>();
            EXPECT_EQ(bpe->encode(text), expected);
            EXPECT_EQ(bpe->count(text), expected.size());
            // The round trip holds because text parsed from JSON is valid UTF-8. Invalid bytes
            // would come back as replacement characters instead.
            EXPECT_EQ(bpe->decode(expected), text);
        }
    }
}

TEST(BpeTokenizer, CountTokensPicksTheEncodingByModel) {
    for (const auto& c : fixture()["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::string text = c["text"].get<std::string>();
        EXPECT_EQ(count_tokens(text, "gpt-4"), c["cl100k_base"]["count"].get<std::size_t>());
        // With no model given, the count is that of cl100k_base, the same as for gpt-4.
        EXPECT_EQ(count_tokens(text), c["cl100k_base"]["count"].get<std::size_t>());
        EXPECT_EQ(count_tokens(text, "openai/gpt-4o-mini"), c["o200k_base"]["count"].get<std::size_t>());
    }
}

TEST(BpeTokenizer, EncodingForModel) {
    struct Case {
        const char* model;
        const char* encoding;
    };
    // A provider prefix up to the slash and letter case do not matter, and dated or suffixed names
    // follow their family. The near misses count as much as the hits: "gpt-4" must not match as
    // "gpt-4o", and "omni-model" or a bare "o" must not pass for the o1, o3 and o4 names. Unknown
    // and empty names end at cl100k_base.
    const Case cases[] = {
        {"gpt-4o", "o200k_base"},        {"gpt-4o-mini-2024-07-18", "o200k_base"},
        {"GPT-4.1-nano", "o200k_base"},  {"gpt-5-chat-latest", "o200k_base"},
        {"o1", "o200k_base"},            {"o3-mini", "o200k_base"},
        {"o4-mini-2025-04-16", "o200k_base"}, {"openai/gpt-4o", "o200k_base"},
        {"chatgpt-4o-latest", "o200k_base"},
        {"gpt-4", "cl100k_base"},        {"gpt-3.5-turbo", "cl100k_base"},
        {"gpt-4-turbo", "cl100k_base"},  {"deepseek/deepseek-chat", "cl100k_base"},
        {"omni-model", "cl100k_base"},   {"o", "cl100k_base"},
        {"", "cl100k_base"},             {"qwen-max", "cl100k_base"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding_for_model(c.model), c.encoding) << c.model;
}

// Long pieces merge through a heap; it must choose exactly the pairs the plain scan chooses.
TEST(BpeTokenizer, HeapMergeAgreesWithTheScan) {
    const auto bpe = load_encoding("cl100k_base");
    // The fixed seed gives the same pieces on each run of a build, so a round number from a
    // failure is enough to reproduce it.
    std::mt19937 rng(7);
    // Repeated spaces and "ab" offer the same pair at several places at once, so the two
    // strategies must also settle ties alike. The multi-byte samples are cut at byte offsets
    // below, often in the middle of a character.
    const std::string samples[] = {"abcdefghijklmnopqrstuvwxyz", "     ", "的一是不了人我在有", "ab ab abab!!",
                                   "\xF0\x9F\x98\x80\xE2\x9D\xA4"};
    for (int round = 0; round < 200; ++round) {
        std::string piece;
        // Lengths run from 1 to 300 bytes, and the last sample may overshoot by up to 5. The start
        // offset is below the sample's size, so each pass adds at least one byte and the loop
        // ends.
        const std::size_t len = 1 + rng() % 300;
        while (piece.size() < len) {
            if (rng() % 5 == 0) {
                piece.push_back(static_cast<char>(rng() % 256));  // any byte, valid UTF-8 or not
            } else {
                const auto& s = samples[rng() % std::size(samples)];
                piece += s.substr(rng() % s.size(), 1 + rng() % 6);
            }
        }
        // Naming the strategy overrides the automatic choice, so short pieces go through the heap
        // and long ones through the scan too.
        ASSERT_EQ(bpe->encode_piece(piece, BpeTokenizer::MergeStrategy::heap),
                  bpe->encode_piece(piece, BpeTokenizer::MergeStrategy::scan))
            << "round " << round;
    }
}

TEST(BpeTokenizer, InvalidUtf8IsReadAsReplacementCharacters) {
    const auto bpe = load_encoding("cl100k_base");
    EXPECT_EQ(bpe->count("ab\xff\xfe cd"), bpe->count(to_valid_utf8("ab\xff\xfe cd")));
    // A lead byte with nothing after it still costs tokens; it is not dropped from the count.
    EXPECT_GT(count_tokens("\xC3", "gpt-4o"), 0u);
}

TEST(BpeTokenizer, MalformedRankFilesAreRefused) {
    EXPECT_THROW(BpeTokenizer::from_text("export default 42;"), std::runtime_error);
    EXPECT_THROW(BpeTokenizer::from_text(R"(export default {"pat_str": "\\s+", "bpe_ranks": "! 0 IQ=="};)"),
                 std::runtime_error);  // far too few tokens
    EXPECT_THROW(BpeTokenizer::from_text(R"(export default {"pat_str": "(", "bpe_ranks": ""};)"), std::runtime_error);
    try {
        // The exception must carry the path, so that a log line tells which file was missing.
        BpeTokenizer::from_file("/nonexistent/cl100k_base.js");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/cl100k_base.js"), std::string::npos);
    }
    // A name containing path parts ends in the same exception type as other load failures.
    EXPECT_THROW(load_encoding("../../etc/passwd"), std::runtime_error);
}

// A small rank file: the 256 single bytes take ranks 0..255 in byte order, `merges` the ranks after
// them. `pat_str` and `bpe_ranks_tail` are JSON text as the file spells them.
std::string small_rank_file(std::string_view pat_str, const std::vector<std::string>& merges = {},
                            std::string_view bpe_ranks_tail = "", std::string_view more_keys = "") {
    // A rank line starts with "!" and the rank of its first token; the base64 tokens after it take
    // consecutive ranks. Here the first token gets 0 and the first merge 256.
    std::string ranks = "! 0";
    // The length constructor keeps the zero byte, which a C string would lose: byte 0 becomes
    // "AA==" and byte 97 becomes "YQ==".
    for (int b = 0; b < 256; ++b) ranks += " " + base64_encode(std::string(1, static_cast<char>(b)));
    for (const auto& m : merges) ranks += " " + base64_encode(m);
    // The tail lands inside the quotes of bpe_ranks, so a raw literal \n reaches the loader as a
    // JSON escape and a real newline as a control character. The special token's id 900 lies well
    // above the ranks of the small files.
    return "export default {\"pat_str\":" + std::string(pat_str) +
           ",\"special_tokens\":{\"<|endoftext|>\":900}" + std::string(more_keys) + ",\"bpe_ranks\":\"" + ranks +
           std::string(bpe_ranks_tail) + "\"};\n";
}

// Turns a load into its error text. The fallback text contains none of the fragments the tests
// look for, so a load that wrongly succeeds fails the check; exceptions of other types pass
// through and fail the test.
std::string error_of(const std::function<void()>& load) {
    try {
        load();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Every token of the packaged files is found again by its bytes, with its own rank.
TEST(BpeTokenizer, EveryTokenOfTheRankFilesIsFoundByItsBytes) {
    for (const char* encoding : {"cl100k_base", "o200k_base"}) {
        SCOPED_TRACE(encoding);
        const auto bpe = load_encoding(encoding);
        ASSERT_GT(bpe->vocabulary_size(), 100000u);
        // Walking up to the vocabulary size works because the packaged ranks have no gaps. The
        // size counts tokens, not the highest rank plus one, so a gap would show up as empty bytes
        // before the end.
        for (std::uint32_t rank = 0; rank < bpe->vocabulary_size(); ++rank) {
            const std::string bytes = bpe->decode({rank});
            ASSERT_FALSE(bytes.empty()) << rank;
            // An assertion that stops at the first mismatch, since a broken lookup could otherwise
            // report more than 100000 failures.
            ASSERT_EQ(bpe->encode_piece(bytes, BpeTokenizer::MergeStrategy::automatic),
                      std::vector<std::uint32_t>{rank});
        }
    }
}

TEST(BpeTokenizer, SmallRankFileWithEscapes) {
    // Escapes in the split pattern are resolved before it is compiled.
    struct Case {
        const char* pat_str;  // as JSON
        const char* text;
        std::vector<std::uint32_t> tokens;
    };
    // The second merge joins the last byte of one emoji to the first byte of the next, so it can
    // apply only if both emoji lie in one piece.
    const std::vector<std::string> merges = {"ab", "\x80\xF0"};  // 256, 257
    // The pattern decides where merges may happen. Splitting ab"ab at the quote leaves two "ab"
    // pieces, giving 256, 34, 256, while "." splits "abab" into single letters and no merge
    // applies. The surrogate escapes stand for one emoji; with "+" two of them form an 8-byte
    // piece, where 80 F0 becomes 257 and 7 tokens remain.
    const Case cases[] = {
        {R"("\"|[^\"]+")", "ab\"ab", {256, '"', 256}},
        {R"("\u0061b|.")", "abab", {256, 256}},
        {R"(".")", "abab", {'a', 'b', 'a', 'b'}},
        {R"("\ud83d\ude00+|.")", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         {0xF0, 0x9F, 0x98, 257, 0x9F, 0x98, 0x80}},  // one piece: the pair across the two merges
        {R"(".")", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", {0xF0, 0x9F, 0x98, 0x80, 0xF0, 0x9F, 0x98, 0x80}},
        {R"("\t+|[^\t]+")", "ab\t\tab", {256, '\t', '\t', 256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pat_str);
        const auto bpe = BpeTokenizer::from_text(small_rank_file(c.pat_str, merges));
        EXPECT_EQ(bpe->encode(c.text), c.tokens);
        EXPECT_EQ(bpe->decode(c.tokens), c.text);
        // 256 bytes and 2 merges; the special token is not counted, though the next line shows
        // that its id decodes.
        EXPECT_EQ(bpe->vocabulary_size(), 258u);
        EXPECT_EQ(bpe->decode({900}), "<|endoftext|>");
    }

    // Rank lines spelled with escapes: a second line from rank 300 after an escaped line break, a
    // token with an escaped '/', an escaped space between tokens. Ranks 258..299 are not given.
    const auto bpe = BpeTokenizer::from_text(small_rank_file(R"("[^ ]+| +")", {}, R"(\n! 300 YWI=\u0020YWI\/)"));
    // The two tokens at ranks 300 and 301 add to the 256 bytes; the unused ranks below them do
    // not.
    EXPECT_EQ(bpe->vocabulary_size(), 258u);
    // The pattern gives the pieces "ab", " " and "ab?". YWI= is "ab" at rank 300, and YWI/ is
    // "ab?" at rank 301.
    EXPECT_EQ(bpe->encode("ab ab?"), (std::vector<std::uint32_t>{300, ' ', 301}));
    // Rank 299 has no token and adds nothing to the output. Rank 255 comes back as the raw byte,
    // even though that is not valid UTF-8.
    EXPECT_EQ(bpe->decode({300, 299, 301, 255}), "abab?\xFF");

    // Keys the loader does not use are passed over, whatever they hold.
    EXPECT_EQ(BpeTokenizer::from_text(small_rank_file(R"(".")", {}, "",
                                                      R"(,"x":[1,-2.5e3,true,false,null,{"a":[]},"\u00e9"],"y":{})"))
                  ->vocabulary_size(),
              256u);
}

// A token given again keeps its first rank for encoding; each rank still decodes to its bytes. Many
// repeats load as fast as distinct tokens (they must not pile up into one run of the table).
TEST(BpeTokenizer, ARepeatedTokenKeepsItsFirstRank) {
    std::string repeats;
    // YWI= is "ab". The two merges take ranks 256 and 257, so these repeats take 258 to 300257.
    for (int i = 0; i < 300000; ++i) repeats += " YWI=";
    const auto bpe = BpeTokenizer::from_text(small_rank_file(R"("[^ ]+| +")", {"ab", "ab"}, repeats));
    // Repeats count towards the size, because each keeps a rank of its own that must still decode.
    EXPECT_EQ(bpe->vocabulary_size(), 256u + 2 + 300000);
    EXPECT_EQ(bpe->encode("ab"), std::vector<std::uint32_t>{256});
    EXPECT_EQ(bpe->decode({257, 300257}), "abab");
}

TEST(BpeTokenizer, MalformedRankFilesSayWhy) {
    // The faulty small files below are built from this form, so it must load by itself; otherwise
    // their errors could come from the helper.
    const std::string good = small_rank_file(R"(".")");
    ASSERT_EQ(BpeTokenizer::from_text(good)->vocabulary_size(), 256u);
    const std::string real = tovalin::test::read_file(resources_dir() / "tiktoken" / "o200k_base.js");
    // Makes sure the real file is long enough for the cuts at half, at 200 characters and 3 before
    // the end to leave it incomplete.
    ASSERT_GT(real.size(), 1000000u);
    struct Case {
        std::string text;
        const char* error;
    };
    // The brackets balance, so depth is the only fault. It sits under a key the loader does not
    // use, which shows that skipped values are limited as well.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The expected text pins down which check refuses the file. 4294967295 still fits in 32 bits,
    // so it passes as an offset and the token after it is refused, while the 23-digit number fails
    // as an offset. The "(" pattern comes with a single token and must be reported before the
    // shortage of tokens, so the order of those two checks matters.
    const Case cases[] = {
        {real.substr(0, real.size() / 2), "not a rank file"},
        {real.substr(0, real.size() - 3), "not a rank file"},
        {real.substr(0, 200), "not a rank file"},
        {R"(export default {"pat_str": "."};)", "pat_str and bpe_ranks expected"},
        {R"(export default {"pat_str": ".", "bpe_ranks": 7};)", "pat_str and bpe_ranks expected"},
        {R"(export default {"bpe_ranks": "! 0 QQ=="};)", "pat_str and bpe_ranks expected"},
        {small_rank_file(R"(".")", {}, " Y*I="), "bad token"},
        {small_rank_file(R"(".")", {}, " YQ=I"), "bad token"},
        {small_rank_file(R"(".")", {}, " Q"), "bad token"},
        {small_rank_file(R"(".")", {}, R"(\n! x YWI=)"), "bad rank offset"},
        {small_rank_file(R"(".")", {}, R"(\n!  YWI=)"), "bad rank offset"},
        {small_rank_file(R"(".")", {}, R"(\n! 99999999999999999999999 YWI=)"), "bad rank offset"},
        {small_rank_file(R"(".")", {}, R"(\n! 4294967295 YWI=)"), "bad token"},
        {small_rank_file(R"(".")", {}, "\n! 300 YWI="), "control character"},
        {small_rank_file(R"(".")", {}, R"(\q)"), "bad escape"},
        {small_rank_file(R"(".")", {}, R"(\u12)"), "bad \\u escape"},
        {small_rank_file("\".\xff\""), "invalid UTF-8"},
        {small_rank_file(R"(".\ud800")"), "lone surrogate"},
        {small_rank_file(R"(".")", {}, "", ",\"x\":" + deep), "nested too deep"},
        {small_rank_file(R"(".")", {}, "", R"(,"x":tru)"), "unexpected character"},
        {small_rank_file(R"(".")", {}, "", R"(,"x":01)"), "bad number"},
        {good + " x }", "text after the object"},
        {R"(export default {"pat_str": "(", "bpe_ranks": "! 0 QQ=="};)", "bad split pattern"},
        {R"(export default {"pat_str": ".", "bpe_ranks": "! 0 QQ=="};)", "too few tokens"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of([&] { BpeTokenizer::from_text(c.text); });
        // A fragment is searched for, so the rest of the message may change. The printed text is
        // cut to 120 characters because some cases hold half a rank file or more.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text.substr(0, 120) << "\n -> " << error;
    }
}

// An empty fixture under its own name: GoogleTest does not allow TEST and TEST_F in one suite, so
// these checks cannot join BpeTokenizer.
class RankFileOnDisk : public tovalin::test::TempHome {};

TEST_F(RankFileOnDisk, OnlyARegularFileOfBoundedSizeIsRead) {
    const auto dir = home() / "ranks";
    // Makes a folder with a rank file's name, and its parent on the way, which the writes below
    // need.
    std::filesystem::create_directories(dir / "folder_base.js");
    tovalin::test::write_file(dir / "small_base.js", small_rank_file(R"(".")"));
    tovalin::test::write_file(dir / "huge_base.js", "");
    // 64 << 20 is 67108864 bytes, above the loader's size limit. Resizing needs an existing file,
    // hence the empty write before it.
    std::filesystem::resize_file(dir / "huge_base.js", std::uintmax_t{64} << 20);  // sparse: nothing is written

    EXPECT_EQ(BpeTokenizer::from_file(dir / "small_base.js")->vocabulary_size(), 256u);
    EXPECT_NE(error_of([&] { BpeTokenizer::from_file(dir / "huge_base.js"); }).find("is larger than"), std::string::npos);
    EXPECT_NE(error_of([&] { BpeTokenizer::from_file(dir / "folder_base.js"); }).find("not a regular file"),
              std::string::npos);
    EXPECT_NE(error_of([&] { BpeTokenizer::from_file(dir / "none_base.js"); }).find("not found"), std::string::npos);

    set_encoding_dir_for_tests(dir);
    // An encoding name is resolved to that name plus ".js" in the chosen folder, which is how a
    // test file can be loaded by name.
    EXPECT_EQ(load_encoding("small_base")->vocabulary_size(), 256u);
    EXPECT_NE(error_of([&] { load_encoding("huge_base"); }).find("huge_base.js"), std::string::npos);
    // The checks above are EXPECTs, so a failed one still gets here and later tests find the
    // packaged files.
    set_encoding_dir_for_tests({});
}

TEST(BpeTokenizer, FirstUseFromManyThreadsLoadsOnce) {
    // The folder is set before the threads start, so they share one setting throughout.
    set_encoding_dir_for_tests({});
    // Sized in advance: each thread writes its own element, so the vector never moves and needs no
    // lock.
    std::vector<std::size_t> counts(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        threads.emplace_back([&, i] { counts[i] = count_tokens("hello world, 你好", "gpt-4o"); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t n : counts) EXPECT_EQ(n, counts[0]);
    // Compares the returned pointers, not contents: repeated loads must hand out the same
    // tokenizer.
    EXPECT_EQ(load_encoding("o200k_base"), load_encoding("o200k_base"));
}

TEST(TokenEstimate, CharacterClasses) {
    struct Case {
        const char* text;
        std::size_t expected;
    };
    // ASCII characters cost 1/3.5 token, CJK 1.8 and others 1/1.5, and the result is rounded down:
    // 11 / 3.5 = 3.14 gives 3. A short text can therefore estimate to 0 without being empty, as
    // one accented letter or emoji (0.67) does.
    const Case cases[] = {
        {"", 0},
        {"hello world", 3},           // 11 / 3.5
        {"你好", 3},                  // 2 x 1.8 = 3.6
        {"é", 0},                     // 1 / 1.5
        {"ééé", 2},                   // 3 / 1.5
        {"。、", 3},                  // U+3000 block counts as CJK
        {"abcdefg", 2},               // 7 / 3.5 exactly
        {"\xff\xfe", 1},              // two invalid bytes, each an "other" character
        {"\xe4\xbd", 1},              // a cut CJK character: two invalid bytes
        {"👋", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.expected) << c.text;
}

// An array entry costs 4, even one that is not an object, and a tool call with a function part
// costs 3 more. Roles are not counted.
TEST(TokenEstimate, Messages) {
    EXPECT_EQ(estimate_message_tokens(json::array()), 0u);
    EXPECT_EQ(estimate_message_tokens(json::parse(R"([{"role": "user", "content": ""}])")), 4u);
    // 4 for the message and 3 for the call, then "search" 6 / 3.5 gives 1 and "{}" 2 / 3.5 gives
    // 0, in total 8. Name and arguments are rounded down separately; taken together, 8 / 3.5 would
    // give 2 and a total of 9.
    EXPECT_EQ(estimate_message_tokens(json::parse(
                  R"([{"role": "assistant", "content": null,
                       "tool_calls": [{"id": "c1", "function": {"name": "search", "arguments": "{}"}}]}])")),
              8u);
    // Text parts count; other parts and tool calls without a function part do not.
    EXPECT_EQ(estimate_message_tokens(json::parse(
                  R"([{"role": "user", "content": [{"type": "text", "text": "hello world"},
                                                   {"type": "image_url", "image_url": {"url": "data:..."}}],
                       "tool_calls": [{"id": "x"}, "junk"]}, "not a message"])")),
              3u + 4u + 4u);
    // Arguments that are a map count through their text form.
    EXPECT_EQ(estimate_message_tokens(json::parse(
                  R"([{"tool_calls": [{"function": {"name": "s", "arguments": {"query": "abc"}}}]}])")),
              4u + 0u + 4u + 3u);  // {"query": "abc"}: 16 ASCII characters
}

TEST(TokenCount, MessagesWithTheTokenizer) {
    const json messages = json::parse(R"([{"role": "user", "content": "hello world"}])");
    // Priming 3, message 3, "user" 1, "hello world" 2.
    EXPECT_EQ(count_tokens_messages(messages, "gpt-4"), 9u);
    // The overload for ordered JSON must agree with the plain one.
    EXPECT_EQ(count_tokens_messages(ordered_json::parse(messages.dump()), "gpt-4"), 9u);
    // Without messages the result is 0: neither the reply priming nor the tools are charged.
    EXPECT_EQ(count_tokens_messages(json::array(), "gpt-4", json::parse(R"([{"type": "function"}])")), 0u);

    const json tools = json::parse(
        R"([{"type": "function", "function": {"name": "search", "description": "Search the web",
             "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}}])");
    EXPECT_GT(count_tokens_messages(messages, "gpt-4", tools), 9u);

    // The call's id and type add nothing to the sum below, which comes to 19.
    const json with_call = json::parse(
        R"([{"role": "assistant", "content": "", "name": "bot",
             "tool_calls": [{"id": "c1", "type": "function",
                             "function": {"name": "search", "arguments": "{\"q\": \"weather\"}"}}]}])");
    // Reply priming 3, message 3, "assistant" 1, "bot" 1 + name 1, "search" 1, {"q": "weather"} 6 (token
    // counts of js-tiktoken's cl100k_base), tool call 3.
    EXPECT_EQ(count_tokens_messages(with_call, "gpt-4"), 3u + 3u + 1u + 1u + 1u + 1u + 6u + 3u);
    // An unknown model is counted with the default encoding instead of failing.
    EXPECT_GT(count_tokens_messages(json::parse(R"([{"role": "user", "content": "x"}])"), "no-such-model"), 0u);
}

TEST(TokenCountMemo, AnswersWhatTheTokenizerCountsAndStaysBounded) {
    const auto cl100k = load_encoding("cl100k_base");
    const auto o200k = load_encoding("o200k_base");
    // Four entries and 512 bytes are far less than the texts need, so entries must be dropped and
    // counted again in later rounds.
    constexpr std::size_t kEntries = 4, kBytes = 8 * 64;
    TokenCountMemo memo(kEntries, kBytes);

    std::vector<std::string> texts;
    for (const auto& c : fixture()["cases"]) texts.push_back(c["text"].get<std::string>());
    // Texts one byte apart, and one that a kept text merely starts with, each get their own count.
    texts.insert(texts.end(), {"hello world", "hello world!", "hello  world", "hello", "Hello world", "你好", "你好!"});
    // 65 letters and 17 more characters make 82 bytes, over an eighth of the byte limit. Its count
    // must be right whether or not it is kept.
    texts.push_back(std::string(kBytes / 8 + 1, 'a') + " too long to keep");

    for (int round = 0; round < 3; ++round) {
        for (const auto& text : texts) {
            SCOPED_TRACE(text.substr(0, 40));
            EXPECT_EQ(memo.count(cl100k, text), cl100k->encode(text).size());
            EXPECT_EQ(memo.count(cl100k, text), cl100k->encode(text).size());  // now from memory, when kept
            // Another tokenizer's count is never answered from the first one's memory.
            EXPECT_EQ(memo.count(o200k, text), o200k->encode(text).size());
            // Both limits are checked after each text, not just at the end, so a brief overshoot
            // left behind by a call would show.
            EXPECT_LE(memo.entries(), kEntries);
            EXPECT_LE(memo.text_bytes(), kBytes);
        }
    }
    // Without this, a memo that never kept anything would pass the checks above.
    EXPECT_GT(memo.hits(), 0u);

    memo.clear();
    EXPECT_EQ(memo.entries(), 0u);
    EXPECT_EQ(memo.text_bytes(), 0u);
}

TEST(TokenCountMemo, ManyThreadsGetTheTokenizersCounts) {
    const auto bpe = load_encoding("cl100k_base");
    // 40 texts compete for 16 entries, so the threads keep displacing each other's entries while
    // reading.
    TokenCountMemo memo(16, 4096);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back("message " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
    std::vector<std::size_t> expected;
    for (const auto& t : texts) expected.push_back(bpe->encode(t).size());

    std::vector<std::thread> threads;
    // The threads just add to this counter; the check itself runs on the main thread after the
    // joins.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 500; ++k) {
                // 7 and 40 share no factor, so a thread visits all 40 texts in each 40 steps. The
                // threads start at 0, 13, 26 and 39 and so mostly ask for different texts at a
                // time.
                const std::size_t i = static_cast<std::size_t>((k * 7 + t * 13) % 40);
                if (memo.count(bpe, texts[i]) != expected[i]) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(memo.entries(), 16u);
}

TEST(TokenCount, AConversationCountsTheSameFromMemory) {
    const json tools = json::parse(
        R"([{"type": "function", "function": {"name": "search", "description": "Search the web",
             "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}}])");
    json messages = json::parse(R"([
        {"role": "system", "content": "You are a careful assistant."},
        {"role": "user", "content": [{"type": "text", "text": "What is the weather?"}, {"type": "image_url"}]},
        {"role": "assistant", "content": null, "name": "bot",
         "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "search", "arguments": {"q": "weather"}}}]},
        {"role": "tool", "tool_call_id": "c1", "content": "Sunny, 21 degrees, light wind from the west."}])");
    for (const char* model : {"gpt-4", "gpt-4o"}) {
        SCOPED_TRACE(model);
        auto& memo = token_count_memo(encoding_for_model(model));
        // The memo belongs to the encoding and holds whatever earlier tests counted. The exact hit
        // check below relies on clearing it here, before the cold count.
        memo.clear();
        const std::size_t cold = count_tokens_messages(messages, model, tools);
        const std::size_t cold_text = count_tokens(messages[3]["content"].get<std::string>(), model);
        // Exactly one hit also means that the cold count found nothing in memory for itself.
        EXPECT_EQ(memo.hits(), 1u);  // the tool result's text, counted by the message count just before
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(count_tokens_messages(messages, model, tools), cold);
            // Dumping plain JSON writes the keys sorted and ordered JSON keeps that order, so the
            // tools serialise to the same text and must cost the same.
            EXPECT_EQ(count_tokens_messages(ordered_json::parse(messages.dump()), model, ordered_json::parse(tools.dump())), cold);
            EXPECT_EQ(count_tokens(messages[3]["content"].get<std::string>(), model), cold_text);
        }
        EXPECT_GT(memo.hits(), 1u);
        // A changed message is counted afresh, not taken for the one it replaced.
        json changed = messages;
        // One digit differs and the length stays the same, so length alone cannot tell the two
        // messages apart.
        changed[3]["content"] = "Sunny, 22 degrees, light wind from the west.";
        const std::size_t changed_count = count_tokens_messages(changed, model, tools);
        memo.clear();
        // The count made beside the old entries must equal one made from an empty memo; a stale
        // answer would make them differ.
        EXPECT_EQ(count_tokens_messages(changed, model, tools), changed_count);
        EXPECT_EQ(count_tokens_messages(messages, model, tools), cold);
    }
}

TEST(TokenCount, ToolSchemasThatOnlyLookEqualAreCountedApart) {
    // Each list follows one that nlohmann's == takes for equal but that serialises differently.
    const char* lists[] = {
        R"([{"type": "function", "function": {"name": "f", "parameters": {"max": 1}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"max": 1.0}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"max": 1}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"min": 0.0}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"min": -0.0}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"a": "x", "description": "y"}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"description": "y", "a": "x"}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"description": "y", "a": "x"}}}])",
        R"([{"type": "function", "function": {"name": "f", "parameters": {"description": "y", "a": "xx"}}}])",
    };
    const ordered_json messages = ordered_json::parse(R"([{"role": "user", "content": "hello world"}])");
    for (const char* model : {"gpt-4", "gpt-4o"}) {
        const auto bpe = load_encoding(encoding_for_model(model));
        // The cost without tools is the base: a tool list adds exactly the tokens of its
        // serialised text.
        const std::size_t without = count_tokens_messages(messages, model);
        // The lists run in order with no clearing between them, so each meets what its predecessor
        // left behind. 1, then 1.0, then 1 again checks the change in both directions.
        for (const char* text : lists) {
            SCOPED_TRACE(std::string(model) + " " + text);
            const auto tools = ordered_json::parse(text);
            EXPECT_EQ(count_tokens_messages(messages, model, tools), without + bpe->encode(json_dumps(tools)).size());
            // Plain JSON sorts its keys, so the two key orders become one text here. The expected
            // value is therefore taken from this object, not from the ordered one.
            const auto unordered = json::parse(text);
            EXPECT_EQ(count_tokens_messages(json::parse(messages.dump()), model, unordered),
                      without + bpe->encode(json_dumps(unordered)).size());
        }
    }
}

TEST_F(WithoutRankData, EverythingFallsBackToTheEstimate) {
    std::ostringstream warnings;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(warnings);
    // The logger's name goes in front of the message, which the check for "utils.token_counter: "
    // below depends on.
    sink->set_pattern("%n: %v");
    sink->set_level(spdlog::level::warn);
    tovalin::add_log_sink(sink);

    // Earlier tests may have loaded this encoding from the resources; that copy must not answer
    // once the folder has changed.
    EXPECT_THROW(load_encoding("cl100k_base"), std::runtime_error);
    // The estimate gives 3 where cl100k_base gives 2, so the number itself proves which path was
    // taken.
    EXPECT_EQ(count_tokens("hello world", "gpt-4"), 3u);
    EXPECT_EQ(count_tokens("你好", "gpt-4o"), 3u);
    EXPECT_EQ(count_tokens("", "gpt-4o"), 0u);
    // Flushed before reading, so that a warning already logged would be in the stream.
    tovalin::flush_logs();
    EXPECT_EQ(warnings.str(), "");  // the text count falls back silently

    const json messages = json::parse(
        R"([{"role": "assistant", "content": null,
             "tool_calls": [{"function": {"name": "search", "arguments": "{}"}}]}])");
    // The estimate leaves the tools out: 4 for the message, 3 for the call and 1 for "search" make
    // 8, with or without them.
    EXPECT_EQ(count_tokens_messages(messages, "gpt-4", json::parse(R"([{"type": "function"}])")), 8u);
    EXPECT_EQ(count_tokens_messages(messages, "gpt-4o"), 8u);
    EXPECT_EQ(count_tokens_messages(json::array(), "gpt-4"), 0u);
    tovalin::flush_logs();
    // The sink writes into the local stream, so it has to be removed before the stream goes out of
    // scope.
    tovalin::remove_log_sink(sink);
    // One warning naming the counter's failure (the missing rank file) and the estimate, not one per call.
    const std::string text = warnings.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("utils.token_counter: "), std::string::npos) << text;
    // The first message count above was for gpt-4, so the single warning names its encoding.
    // Swapping the two calls would change the name.
    EXPECT_NE(text.find("cl100k_base"), std::string::npos) << text;
    EXPECT_NE(text.find("estimate"), std::string::npos) << text;
}

}  // namespace
