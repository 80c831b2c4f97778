// The loop, saturation and error-pattern monitors of a skill run.
#include "core/skill/execution_monitors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor_oracle_helper.h"

namespace tovalin::skill {
namespace {

using nlohmann::ordered_json;

// Feeds short, hand-made histories of calls, results and errors to three monitors and checks which
// finding comes out, with its exact text. The loop and saturation detectors keep state: calls are
// recorded one by one, and the check then judges what has been gathered. The error-pattern
// detector is static and judges the lists it is given. Where the C++ code has to agree with
// Python, the expected values come from running a Python script on the same input. Turns are
// numbered from 1 in the helpers, so later single records go on from there.
void record_all(LoopDetector& d, const std::vector<std::string>& tools, const std::vector<int>& entities = {}) {
    for (std::size_t i = 0; i < tools.size(); ++i)
        d.record(tools[i], std::string(tool_category(tools[i])), static_cast<int>(i + 1), i < entities.size() ? entities[i] : 0);
}

std::string type_of(const std::optional<ordered_json>& f) { return f ? (*f)["type"].get<std::string>() : "<none>"; }

TEST(WholePercent, RoundsAsPythonFormats) {
    // Several values lie at or near a half percent, where rounding rules differ: 0.125 is exactly
    // 12.5% and Python rounds the tie to the even 12%.
    const std::vector<double> values = {0.0, 0.1, 0.125, 0.115, 0.005, 0.015, 2.0 / 3.0, 1.0, 0.845};
    const auto expected = test::python_oracle(R"py(
import sys, json
print(json.dumps(['{:.0%}'.format(v) for v in json.load(open(sys.argv[1]))]))
)py", values);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(whole_percent(values[i]), expected[i]) << values[i];
}

TEST(LoopDetector, ObservationChainNeedsSixCalls) {
    LoopDetector d;
    // All four calls are observations, so only the number of calls holds the finding back.
    record_all(d, {"grep", "list_dir", "read_file", "search_web"});
    EXPECT_FALSE(d.detect());  // fewer than five calls: never a finding
    d.record("fetch_webpage", "observation", 5);
    EXPECT_FALSE(d.detect());
    d.record("grep", "observation", 6);
    const auto f = d.detect();
    ASSERT_EQ(type_of(f), "observation_chain");
    EXPECT_EQ((*f)["severity"], "high");
    EXPECT_EQ((*f)["chain_length"], 6);
    EXPECT_EQ((*f)["message"],
              "You've used 6 consecutive observation tools (search/read/grep) without creating or modifying anything. "
              "This is a RESEARCH LOOP. Stop collecting information and start creating the deliverable.");
    d.record("read_file", "observation", 7);
    EXPECT_EQ(type_of(d.detect()), "observation_chain");  // reported again while it lasts
}

TEST(LoopDetector, EffectRatioOverAFullWindow) {
    LoopDetector one;
    // The single bash call is the only effect in ten, hence 10%. It also leaves just four
    // observations after it, too few for the chain finding to come first.
    record_all(one, {"grep", "list_dir", "read_file", "search_web", "fetch_webpage", "bash", "grep", "list_dir", "read_file",
                     "search_web"});
    const auto f = one.detect();
    ASSERT_EQ(type_of(f), "low_effect_ratio");
    EXPECT_EQ((*f)["message"],
              "In the last 10 actions, only 1 (10%) created or modified files. You're collecting information faster than "
              "using it. Switch to creation mode.");
    EXPECT_DOUBLE_EQ((*f)["ratio"].get<double>(), 0.1);
    EXPECT_EQ((*f)["window_size"], 10);

    LoopDetector two;
    // A file_create in place of the first grep makes two effects in ten. At 20% there is no
    // finding any more.
    record_all(two, {"file_create", "list_dir", "read_file", "search_web", "fetch_webpage", "bash", "grep", "list_dir",
                     "read_file", "search_web"});
    EXPECT_FALSE(two.detect());
}

TEST(LoopDetector, DiminishingReturnsAndRepeatingSequences) {
    LoopDetector zero;
    record_all(zero, {"bash", "grep", "list_dir", "read_file", "search_web"}, {0, 0, 0, 0, 0});
    EXPECT_FALSE(zero.detect());  // nothing found at all is not "diminishing"

    LoopDetector little;
    // The numbers are the entities found by each call. The finding reports the last three, 1, 0
    // and 1, and the earlier 3 is what sets this apart from the all-zero case.
    record_all(little, {"bash", "grep", "list_dir", "read_file", "search_web"}, {0, 3, 1, 0, 1});
    const auto f = little.detect();
    ASSERT_EQ(type_of(f), "diminishing_returns");
    EXPECT_EQ((*f)["recent_entities"], (ordered_json{1, 0, 1}));

    LoopDetector same;
    record_all(same, {"bash", "bash", "bash", "bash", "bash"});
    EXPECT_FALSE(same.detect());  // a sequence needs six calls
    same.record("bash", "effect", 6);
    const auto s = same.detect();
    // Six equal calls could also be read as a 3-step sequence done twice. The shorter 2-step
    // reading is the one reported.
    ASSERT_EQ(type_of(s), "repeating_sequence");
    EXPECT_EQ((*s)["message"],
              "You're repeating the same 2-step sequence: bash → bash. This is a LOOP. Break the pattern by using a "
              "different approach.");

    LoopDetector three;
    // The smallest history for a 3-step sequence: three different effect calls, done twice.
    record_all(three, {"bash", "file_create", "python_repl", "bash", "file_create", "python_repl"});
    const auto t = three.detect();
    ASSERT_EQ(type_of(t), "repeating_sequence");
    EXPECT_EQ((*t)["sequence"], (ordered_json{"bash", "file_create", "python_repl"}));
}

TEST(InfoSaturation, EntitiesAndFingerprintsMatchPython) {
    // The first text ends its addresses with ")" and ">", which must not become part of them, and
    // holds 2019, a year outside the pattern. The second has six addresses and five years, more
    // than the limits of five and three. The third keeps over 200 characters after clean-up, so
    // the fingerprint has to cut it. The last is empty.
    const ordered_json texts = ordered_json::array({
        "See https://a.example/x?q=1) and <https://b.example/y> 张三诉李四案 判决于2021年，2019年无关，阿里巴巴集团与腾讯公司",
        "https://1.e https://2.e https://3.e https://4.e https://5.e https://6.e 2020 2021 2022 2023 2024",
        "Hello, WORLD! 你好 世界 123 " + std::string(300, 'z'),
        "",
    });
    const auto expected = test::python_oracle(R"py(
import sys, json, re, hashlib
out = []
for t in json.load(open(sys.argv[1])):
    ents = set(re.findall(r'https?://[^\s\]\)"\'>]+', t)[:5])
    ents |= set(re.findall(r'[\u4e00-\u9fa5]{2,}诉[\u4e00-\u9fa5]{2,}案', t)[:3])
    ents |= set(re.findall(r'[\u4e00-\u9fa5]{2,}(?:公司|集团|企业)', t)[:5])
    ents |= set(re.findall(r'202[0-5]', t)[:3])
    kept = re.sub(r'[^\u4e00-\u9fa5a-z0-9]', '', t.lower())[:200]
    out.append({"entities": sorted(ents), "fp": hashlib.md5(kept.encode()).hexdigest()[:16]})
print(json.dumps(out, ensure_ascii=False))
)py", texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        // The expected list is sorted by code point, which is also the byte order of UTF-8, so the
        // extracted entities must come in that order.
        EXPECT_EQ(ordered_json(InfoSaturationDetector::extract_entities(texts[i].get<std::string>())), expected[i]["entities"]);
        EXPECT_EQ(InfoSaturationDetector::content_fingerprint(texts[i].get<std::string>()), expected[i]["fp"]);
    }
}

TEST(InfoSaturation, SimilarResultsAreCheckedFirst) {
    InfoSaturationDetector d(0.6, 0.7, 3);
    // The queries differ and only the results are alike, so it must be the content that raises the
    // finding.
    d.record("search_web", "q1", "python packaging guide wheels setuptools", 1);
    d.record("search_web", "q2", "python packaging guide wheels setuptools", 2);
    EXPECT_FALSE(d.check_saturation());  // fewer than three results
    // The average runs over neighbouring results. The first two are equal, which gives 1, and the
    // third adds "pip", so it shares 5 of 6 words with the second.
    d.record("search_web", "q3", "python packaging guide wheels setuptools pip", 3);
    const auto f = d.check_saturation();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["type"], "content_similarity");
    EXPECT_EQ((*f)["recommendation"], "synthesize_and_create");
    // (1 + 5/6) / 2 = 0.9166...
    EXPECT_EQ((*f)["message"],
              "Search results are 92% similar to previous results. You're finding the same information from different "
              "sources. Current knowledge is sufficient to proceed with deliverable creation.");
}

TEST(InfoSaturation, KnownEntitiesAndRepetitiveQueries) {
    InfoSaturationDetector known(0.6, 0.7, 3);
    // The words differ from result to result, which keeps the similarity low. Only the address
    // ending in /a repeats, so the later results bring no new entity.
    known.record("fetch_webpage", "https://s.example/a", "alpha bravo charlie delta echo https://s.example/a", 1);
    known.record("fetch_webpage", "https://s.example/b", "foxtrot golf hotel india juliet https://s.example/a", 2);
    known.record("fetch_webpage", "https://s.example/c", "kilo lima mike november oscar https://s.example/a", 3);
    const auto f = known.check_saturation();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["type"], "low_new_entities");
    EXPECT_EQ((*f)["message"],
              "Only 0% of entities in recent results are new. Information discovery has reached diminishing returns. You "
              "have gathered sufficient unique cases and examples.");
    const auto stats = known.get_stats();
    EXPECT_EQ(stats["total_searches"], 3);
    // The addresses passed as queries are not counted. Only the one found in the contents is, and
    // as it came up again the reuse rate is 1 of 1.
    EXPECT_EQ(stats["unique_entities"], 1);
    EXPECT_EQ(stats["repeated_entities"], 1);
    EXPECT_DOUBLE_EQ(stats["entity_reuse_rate"].get<double>(), 1.0);
    EXPECT_EQ(stats["unique_content_pieces"], 3);

    InfoSaturationDetector queries(0.6, 0.7, 3);
    // The first two queries are equal once case and repeated blanks are ignored, and the third
    // adds one word. The contents share nothing and hold no entities, so neither of the other
    // findings can answer instead.
    queries.record("search_web", "Python tutorial", "alpha bravo charlie", 1);
    queries.record("search_web", "python  tutorial", "delta echo foxtrot", 2);
    queries.record("search_web", "python tutorial basics", "golf hotel india", 3);
    const auto q = queries.check_saturation();
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)["type"], "repetitive_queries");
    EXPECT_EQ((*q)["recommendation"], "use_existing_info");

    InfoSaturationDetector fresh(0.6, 0.7, 3);
    fresh.record("search_web", "rust async", "alpha bravo charlie", 1);
    fresh.record("search_web", "sqlite wal mode", "delta echo foxtrot", 2);
    fresh.record("search_web", "qt quick layouts", "golf hotel india", 3);
    // Results without any entity must not be taken for "0% new".
    EXPECT_FALSE(fresh.check_saturation());
    // With nothing recorded the statistics are an empty object, not a set of zeros.
    EXPECT_TRUE(InfoSaturationDetector().get_stats().empty());
}

// Every record gets the same tool and its turn from its position, so the texts alone decide which
// pattern matches.
std::vector<ErrorRecord> errors(const std::vector<std::string>& texts) {
    std::vector<ErrorRecord> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(ErrorRecord{static_cast<int>(i + 1), "python_repl", texts[i], 0, false});
    return out;
}

TEST(ErrorPatterns, ThresholdsOverTheLastFiveErrors) {
    const std::string name_error = "NameError: name 'df' is not defined";
    auto hints = StatefulErrorPatternDetector::analyze(errors({name_error}));
    EXPECT_TRUE(hints.empty());
    // The two matches need not be neighbours. One alone, as above, stays below the threshold of
    // this pattern.
    hints = StatefulErrorPatternDetector::analyze(errors({name_error, "other", name_error}));
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].pattern, "stateless_variable_loss");
    EXPECT_EQ(hints[0].match_count, 2);
    EXPECT_EQ(hints[0].severity, "high");
    EXPECT_TRUE(hints[0].hint.starts_with("PATTERN_DETECTED: You are trying to use variables from previous python_repl calls."));

    // Only the last five records count.
    hints = StatefulErrorPatternDetector::analyze(errors({name_error, "a", "b", "c", "d", name_error}));
    EXPECT_TRUE(hints.empty());

    // This pattern answers to a single error, unlike the one for lost variables.
    hints = StatefulErrorPatternDetector::analyze(errors({"PermissionError: [Errno 13] Permission denied: '/x'"}));
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].pattern, "permission_denied");

    // The quoted character alone is not enough for a hint. The wording "invalid character in
    // identifier" below is.
    EXPECT_TRUE(StatefulErrorPatternDetector::analyze(errors({"SyntaxError: invalid character '“' (U+201C)"})).empty());
    hints = StatefulErrorPatternDetector::analyze(errors({"SyntaxError: invalid character in identifier, unexpected token"}));
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].pattern, "syntax_chinese_quotes");
    EXPECT_EQ(hints[0].hint,
              "PATTERN_DETECTED: Syntax error may be caused by Chinese quotes or special characters. SOLUTION: Replace "
              "Chinese quotes '「」' '“”' '‘’' with ASCII quotes \"'\" and '\"'. Check for full-width characters in your code.");

    // Several patterns answer in table order.
    hints = StatefulErrorPatternDetector::analyze(
        errors({"ModuleNotFoundError: No module named 'x'", "ImportError: cannot import name 'y'",
                "ModuleNotFoundError: No module named 'x'", "ImportError: cannot import name 'y'"}));
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[0].pattern, "module_not_found");
    EXPECT_EQ(hints[1].pattern, "import_failure");
}

TEST(ErrorPatterns, RetryLoopFromTheActionHistory) {
    const ActionRecord a{"bash", {{"command", "ls  -la"}, {"work_dir", "x"}}};
    // Must count as equal to the action above, so both are compared in a form with sorted keys,
    // lower case and single blanks.
    const ActionRecord a_same{"bash", {{"work_dir", "X"}, {"command", "ls -la"}}};  // order, case and blanks differ
    const ActionRecord b{"read_file", {{"path", "a.txt"}}};
    struct Case { const char* name; std::vector<ActionRecord> actions; bool loop; };
    // Three equal actions are a loop, and so are two alternating ones at four actions. With a
    // fifth action the alternation no longer counts.
    const std::vector<Case> cases = {
        {"two identical", {a, a_same}, false},
        {"three identical", {a, a_same, a}, true},
        {"ABAB", {a, b, a, b}, true},
        {"ABABA", {a, b, a, b, a}, false},
        {"AAB", {a, a, b}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error "x" matches no text pattern, so a hint can come only from the actions.
        const auto hints = StatefulErrorPatternDetector::analyze(errors({"x"}), c.actions);
        // The retry hint is looked for at the end of the list, after any hints from error texts.
        const bool found = !hints.empty() && hints.back().pattern == "infinite_retry_loop";
        EXPECT_EQ(found, c.loop);
        if (found) {
            // The count is the length of the loop: 3 for the equal actions and 4 for ABAB.
            EXPECT_EQ(hints.back().match_count, static_cast<int>(c.actions.size()));
        }
    }
}

TEST(ErrorPatterns, FingerprintAndHintSpacingHelpers) {
    EXPECT_EQ(StatefulErrorPatternDetector::get_error_fingerprint(""), std::nullopt);
    // Replaces what varies between repeats of one error: double-quoted text, single-quoted names
    // and numbers. Here 3 and 42 both become "<n>", and the rest is lower-cased.
    EXPECT_EQ(StatefulErrorPatternDetector::get_error_fingerprint("File \"/a/b.py\", Line 3: 'x' 42 times"),
              "file \"<str>\", line <n>: '<var>' <n> times");
    auto history = errors({"a", "b"});
    EXPECT_FALSE(StatefulErrorPatternDetector::should_inject_recovery_hint({}, 5));
    // No hint has been given yet, so there is no distance to keep.
    EXPECT_TRUE(StatefulErrorPatternDetector::should_inject_recovery_hint(history, 2));
    history[1].was_recovery_hint_injected = true;  // turn 2
    // One turn after the hint of turn 2 is too soon. Turn 4, two turns after it, is allowed again.
    EXPECT_FALSE(StatefulErrorPatternDetector::should_inject_recovery_hint(history, 3));
    EXPECT_TRUE(StatefulErrorPatternDetector::should_inject_recovery_hint(history, 4));
}

}  // namespace
}  // namespace tovalin::skill
