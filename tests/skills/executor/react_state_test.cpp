// Run state, observations, signatures and fingerprints of a skill run. Patterns and digests that must
// match Python's re and hashlib are checked against python3.
#include "core/skill/react_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor_oracle_helper.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

using nlohmann::ordered_json;

// Builds a bridge outcome with a single operation record. The outer report text is a fixed
// placeholder, so a test that finds `result` in an observation knows it was taken from the record
// and not from the report.
SkillExecutionOutcome tool_outcome(std::string tool, std::string result, bool success = true,
                                   std::optional<std::string> error = std::nullopt) {
    SkillExecutionOutcome o;
    o.success = success;
    o.result = "[Executed 1 tool call(s)]\n...";
    o.error = std::move(error);
    if (!success) o.error_type = ErrorType::EXECUTION_ERROR;
    o.operation_results = std::vector<ordered_json>{{{"index", 1}, {"tool", tool}, {"args", ordered_json::object()}, {"result", result}}};
    return o;
}

std::vector<std::string> strings(const ordered_json& list) { return list.get<std::vector<std::string>>(); }

// Matching ignores case and looks for plain substrings, in the parameter values as well as the
// query: "summarise" names no type, but a format of "Excel" gives .xlsx. Missing and empty
// parameters behave alike, and without a keyword there is no preference.
TEST(PreferredExtension, TheFirstRowWithAKeywordInTheTextWins) {
    struct Case { std::string query; std::optional<ordered_json> params; std::optional<std::string> ext; };
    const Case cases[] = {
        {"Make slides about cats", std::nullopt, ".pptx"},
        {"extract each keyword", std::nullopt, ".docx"},         // "word" inside "keyword"
        {"write a description", std::nullopt, ".py"},           // "script" inside "description"
        {"clean the transcript", std::nullopt, ".py"},
        {"a PDF and a Word file", std::nullopt, ".docx"},       // row order, not text order
        {"README for the repo", std::nullopt, ".md"},
        {"summarise", ordered_json{{"format", "Excel"}}, ".xlsx"},
        {"summarise", ordered_json{{"name", "数据.pdf"}}, ".pdf"},
        {"tell me a joke", std::nullopt, std::nullopt},
        {"tell me a joke", ordered_json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(infer_preferred_extension(c.query, c.params), c.ext);
    }
}

// A signature is the SHA-1 of the tool name, a bar and the arguments as JSON with sorted keys. The
// cases cover what could make the two JSON writers differ: unsorted nested keys, a fraction, null,
// quotes, escapes and text outside ASCII, which must stay unescaped.
TEST(Signatures, MatchPythonsHashlibAndJson) {
    const ordered_json cases = ordered_json::array({
        {{"tool", "read_file"}, {"args", {{"path", "a.txt"}, {"start_line", 1}}}},
        {{"tool", "bash"}, {"args", {{"command", "echo 你好 && ls"}, {"nested", {{"b", 1.5}, {"a", {true, nullptr}}}}}}},
        {{"tool", "update_scratchpad"}, {"args", ordered_json::object()}},
        {{"tool", "grep"}, {"args", {{"pattern", "\"quoted\"\\n\t"}, {"é", "ü"}}}},
    });
    const auto expected = test::python_oracle(R"py(
import sys, json, hashlib
out = []
for c in json.load(open(sys.argv[1])):
    norm = json.dumps(c["args"], sort_keys=True, ensure_ascii=False)
    out.append(hashlib.sha1(f'{c["tool"]}|{norm}'.encode()).hexdigest())
print(json.dumps(out))
)py", cases);
    // A failed oracle answers null, whose size is 0, so the test stops here before the loop
    // indexes into it.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(action_signature(cases[i]["tool"].get<std::string>(), cases[i]["args"]), expected[i]);
    }
    // Key order does not matter.
    EXPECT_EQ(action_signature("x", ordered_json{{"a", 1}, {"b", 2}}), action_signature("x", ordered_json{{"b", 2}, {"a", 1}}));
    // The tool name is part of the hashed text, so equal arguments under another tool are another
    // action.
    EXPECT_NE(action_signature("x", ordered_json{{"a", 1}}), action_signature("y", ordered_json{{"a", 1}}));
}

// The fingerprint covers the tool, the signal, four name lists and the error type. The lists are
// sorted and stripped of duplicates before hashing, so b, a, b counts as a, b.
TEST(Signatures, StateFingerprintMatchesPythonAndIgnoresListOrder) {
    const ordered_json obs1 = {
        {"tool", "file_create"}, {"task_signal", "strong"},
        {"state_delta", {{"created_files", {"b.txt", "a.txt", "b.txt"}}, {"updated_files", ordered_json::array()},
                         {"installed_deps", ordered_json::array()}, {"result_entities", {"数据", "SUCCESS"}}}},
        {"raw", {{"error_type", nullptr}}}};
    // Leaves out most keys to check the defaults: a null tool, the signal "none", empty lists and
    // a null error type. The status and the error text "boom" do not enter the hash.
    const ordered_json obs2 = {{"status", "error"}, {"state_delta", ordered_json::object()}, {"raw", {{"error", "boom"}}}};
    const auto expected = test::python_oracle(R"py(
import sys, json, hashlib
out = []
for o in json.load(open(sys.argv[1])):
    d = o.get("state_delta") or {}
    rec = {"tool": o.get("tool"), "task_signal": o.get("task_signal", "none"),
           "created_files": sorted(set(d.get("created_files", []))), "updated_files": sorted(set(d.get("updated_files", []))),
           "installed_deps": sorted(set(d.get("installed_deps", []))), "result_entities": sorted(set(d.get("result_entities", []))),
           "error_kind": (o.get("raw") or {}).get("error_type")}
    out.append(hashlib.sha1(json.dumps(rec, sort_keys=True, ensure_ascii=False).encode()).hexdigest())
print(json.dumps(out))
)py", ordered_json::array({obs1, obs2}));
    EXPECT_EQ(state_fingerprint(obs1), expected[0]);
    EXPECT_EQ(state_fingerprint(obs2), expected[1]);
    auto reordered = obs1;
    // Drops the duplicate b.txt as well as changing the order, and the fingerprint must still
    // hold.
    reordered["state_delta"]["created_files"] = {"a.txt", "b.txt"};
    EXPECT_EQ(state_fingerprint(reordered), state_fingerprint(obs1));
}

// Two errors count as the same when they differ only in details that the normalising replaces. The
// fourth text checks lower-casing beyond ASCII and full-width quotes, which are not taken for
// quotes; the empty text has a fingerprint too.
TEST(ErrorFingerprint, NormalisesLikePythonsReAndHashesWithSha1) {
    const ordered_json errors = ordered_json::array({
        "Traceback: File \"/tmp/run/a.py\", line 12, in <module>\nNameError: name 'foo' is not defined",
        "Traceback: File \"/home/u/b.py\", line   7, in <module>\n  NameError:  name 'bar_2' is not defined",
        "exit code 127: /bin/sh: 1: pdftk: not found",
        "Ошибка 42 в строке ＂x＂ — line\t3 at C:/x/y",
        "",
    });
    // The first two errors both become `traceback: file "<str>", line <n>, in <module> nameerror:
    // name '<var>' is not defined`: the path turns into <path> inside its quotes, then the quoted
    // part into <str>, and runs of blanks shrink to one. Only the first 16 hex digits of the
    // digest are kept.
    const auto expected = test::python_oracle(R"py(
import sys, json, re, hashlib
out = []
for e in json.load(open(sys.argv[1])):
    t = e.lower()
    t = re.sub(r'line\s+\d+', 'line <n>', t)
    t = re.sub(r'/[^\s:"\']+', '<path>', t)
    t = re.sub(r"'[^']+'", "'<var>'", t)
    t = re.sub(r'"[^"]+"', '"<str>"', t)
    t = re.sub(r'\b\d+\b', '<n>', t)
    t = re.sub(r'\s+', ' ', t).strip()
    out.append(hashlib.sha1(t.encode()).hexdigest()[:16])
print(json.dumps(out))
)py", errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE(errors[i].get<std::string>());
        EXPECT_EQ(error_record_fingerprint(errors[i].get<std::string>()), expected[i]);
    }
    // Same error with other line numbers, paths, names and numbers: a repeat.
    EXPECT_EQ(error_record_fingerprint(errors[0].get<std::string>()), error_record_fingerprint(errors[1].get<std::string>()));
}

// A dotted name after "at", "to" or "path" is preferred; failing that, the first dotted name
// anywhere is taken, which is how the snippet yields os.path. A colon cannot be part of a name, so
// C:\tmp\a.b.txt gives \tmp\a.b.txt by the second pattern. In "Created rat to" the "at" of "rat"
// is followed by a word without a dot, so nothing is found.
TEST(PathFromText, FollowsPythonsRe) {
    const ordered_json texts = ordered_json::array({
        "SUCCESS: Created file /ws/run/out/report.md",
        "Saved to 结果/报告.docx successfully",
        "written at   C:\\tmp\\a.b.txt",
        "path: data@v2/x.json",
        "Edited lines 3-4 of the file. Snippet:\n  import os.path",
        "nothing here",
        "Created rat to",
    });
    const auto expected = test::python_oracle(R"py(
import sys, json, re
out = []
for t in json.load(open(sys.argv[1])):
    m = re.search(r'(?:at|to|path[:\s])\s+([\w\-/\\.@]+\.[a-zA-Z0-9]+)', t) or re.search(r'([\w\-/\\.@]+\.[a-zA-Z0-9]+)', t)
    out.append(m.group(1) if m else None)
print(json.dumps(out, ensure_ascii=False))
)py", texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].get<std::string>());
        const auto got = path_from_text(texts[i].get<std::string>());
        // No match is compared as JSON null, which is what Python's None prints as.
        EXPECT_EQ(got ? ordered_json(*got) : ordered_json(nullptr), expected[i]);
    }
}

// Notes are trimmed, marked with the turn they were made in and joined by line breaks. When the
// text grows too long it loses its beginning, so the newest note survives whole here.
TEST(ReActState, ScratchpadKeepsTheLast2000Characters) {
    ReActState s("q");
    s.turn_count = 3;
    s.update_scratchpad("  first note \n");
    EXPECT_EQ(s.scratchpad, "[Turn 3] first note");
    s.turn_count = 4;
    s.update_scratchpad("second");
    EXPECT_EQ(s.scratchpad, "[Turn 3] first note\n[Turn 4] second");

    // This note alone exceeds the limit, leaving 1400 x and 600 y. The next one adds 15 characters
    // (a line break, nine for "[Turn 4] " and five of text), which pushes out 15 more x.
    s.update_scratchpad(std::string(1500, 'x') + std::string(600, 'y'));
    s.update_scratchpad("章节一二三");  // multi-byte characters count once each
    EXPECT_EQ(utils::cp_length(s.scratchpad), 2000u);
    EXPECT_TRUE(s.scratchpad.ends_with("\n[Turn 4] 章节一二三"));
    EXPECT_EQ(s.scratchpad.front(), 'x');  // begins inside an older entry
}

// Repeats are judged by the normalised error, not by its exact text, and count only against the
// error just before.
TEST(ReActState, ErrorHistoryKeepsTwentyAndCountsRepeats) {
    double now = 100.0;
    // The clock moves one second at each reading, so a timestamp equal to `now` at the end belongs
    // to the last reading.
    ReActState s("q", std::nullopt, 30, std::nullopt, [&] { return now += 1; });
    s.turn_count = 2;
    s.record_error("NameError: name 'a' is not defined at line 3", "python_repl");
    EXPECT_EQ(s.repeated_error_count, 0);
    // Only the quoted name and the line number differ from the error before, so this is repeat
    // number 1. The missing file after it is a different error and sets the count back to 0.
    s.record_error("NameError: name 'b' is not defined at line 9", "python_repl");
    EXPECT_EQ(s.repeated_error_count, 1);
    s.record_error("FileNotFoundError: /x/y", "read_file");
    EXPECT_EQ(s.repeated_error_count, 0);
    // With the three above that makes 23 errors; the oldest three fall out, which leaves E0 at the
    // front. The texts run past 600 characters and are stored cut to 500.
    for (int i = 0; i < 20; ++i) s.record_error("E" + std::to_string(i) + std::string(600, 'z'), "bash");
    ASSERT_EQ(s.error_history.size(), 20u);
    EXPECT_EQ(s.error_history.front().error.substr(0, 2), "E0");
    EXPECT_EQ(utils::cp_length(s.error_history.back().error), 500u);
    EXPECT_EQ(s.error_history.back().tool, "bash");
    EXPECT_DOUBLE_EQ(s.error_history.back().timestamp, now);

    // Hint spacing: never in turn 1, then every second turn.
    ReActState h("q");
    h.turn_count = 1;
    EXPECT_FALSE(h.should_inject_recovery_hint());
    h.turn_count = 2;
    h.record_error("x", "bash");
    EXPECT_TRUE(h.should_inject_recovery_hint());
    // Marks the newest error record and starts the spacing from turn 2, so turn 3 is too early and
    // turn 4 is due.
    h.mark_recovery_hint_injected();
    EXPECT_TRUE(h.error_history.back().was_recovery_hint_injected);
    h.turn_count = 3;
    EXPECT_FALSE(h.should_inject_recovery_hint());
    h.turn_count = 4;
    EXPECT_TRUE(h.should_inject_recovery_hint());
}

// all_artifacts lists the distinct paths in the order offered, while core_artifacts takes only
// those that can become the primary one.
TEST(ReActState, ArtifactLockRegistersOneCoreArtifactPerExtension) {
    ReActState none("q");
    none.lock_artifact("/w/notes.txt");  // not a core extension
    none.lock_artifact("/w/a.csv");
    none.lock_artifact("/w/b.md");
    none.lock_artifact("/w/c.csv");      // csv already registered
    none.lock_artifact("/w/a.csv");      // already offered
    EXPECT_EQ(none.all_artifacts, (std::vector<std::string>{"/w/notes.txt", "/w/a.csv", "/w/b.md", "/w/c.csv"}));
    EXPECT_EQ(none.get_primary_artifact(), "/w/a.csv");  // first registered without a preference

    // The preference does not hold back other types: the csv serves as primary until a file with
    // the preferred extension arrives and takes its place, whatever the order of registration.
    ReActState pref("q", std::nullopt, 30, ".md");
    pref.lock_artifact("/w/a.csv");
    EXPECT_EQ(pref.get_primary_artifact(), "/w/a.csv");
    pref.lock_artifact("/w/REPORT.MD");  // extension compared in lower case
    EXPECT_EQ(pref.get_primary_artifact(), "/w/REPORT.MD");
    pref.lock_artifact("/w/x.json");     // the preferred one exists: others are not registered
    // The two are a.csv and REPORT.MD; x.json came after the preferred type was found.
    EXPECT_EQ(pref.core_artifacts.size(), 2u);
    pref.lock_artifact("/w/.md");        // a dot file has no extension
    EXPECT_EQ(pref.core_artifacts.size(), 2u);
}

// The lists show base names in the form of a Python list: single quotes, but double quotes around
// a name that itself holds a single quote, as it's.md does.
TEST(ReActState, ProgressProjectionListsTheLastFiveNames) {
    ReActState s("q");
    s.turn_count = 7;
    s.tool_calls_count = 9;
    for (int i = 1; i <= 6; ++i) s.created_files.push_back("/w/sub/f" + std::to_string(i) + ".txt");
    s.updated_files = {"/w/it's.md"};
    EXPECT_EQ(s.build_progress_projection(),
              "## Current Execution Progress\n- Turns: 7\n- Tool calls: 9\n- Primary artifact: <none>\n"
              "- Created files: ['f2.txt', 'f3.txt', 'f4.txt', 'f5.txt', 'f6.txt']\n"
              "- Updated files: [\"it's.md\"]\n- Installed deps: []\n");
    // The scratchpad section appears only once there is a note; the exact text above ends without
    // it.
    s.update_scratchpad("keep 3 chapters");
    EXPECT_TRUE(s.build_progress_projection().ends_with(
        "- Installed deps: []\n\n## Scratchpad (persistent notes - NEVER ignore these)\n[Turn 7] keep 3 chapters\n"));
}

// Follows one file_create from tool text to run state: the path is read out of the success message
// and goes through the observation's state_delta into created_files.
TEST(Observation, FileCreateIsStrongAndARepeatIsNone) {
    ReActState s("q");
    auto obs = build_observation(tool_outcome("file_create", "SUCCESS: Created file /w/run/out/report.md"), "c1", "file_create", s);
    EXPECT_EQ(obs["task_signal"], "strong");
    EXPECT_EQ(strings(obs["state_delta"]["created_files"]), std::vector<std::string>{"/w/run/out/report.md"});
    EXPECT_EQ(obs["exec_status"], "success");
    EXPECT_EQ(obs["status"], "success");
    EXPECT_EQ(obs["summary"], "SUCCESS: Created file /w/run/out/report.md");
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they were added, so this fixes the order in which a
    // written observation shows its fields.
    for (auto it = obs.begin(); it != obs.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tool_call_id", "tool", "exec_status", "status", "task_signal", "summary",
                                              "state_delta", "raw", "generated_code", "artifacts"}));
    EXPECT_EQ(obs["state_delta"]["operation_count"], 1);
    EXPECT_EQ(obs["raw"]["error"], nullptr);
    s.update_from_observation(obs);
    // Applying the same observation twice must not list the file twice.
    s.update_from_observation(obs);
    EXPECT_EQ(s.created_files.size(), 1u);

    s.repeated_action_count = 1;  // the same call as the one before
    obs = build_observation(tool_outcome("file_create", "SUCCESS: Overwrote file /w/run/out/report.md"), "c2", "file_create", s);
    EXPECT_EQ(obs["task_signal"], "none");
}

// Failure comes first: its row carries a success text and still gives "none". Two new addresses
// are strong and one is medium; the row with three new words is medium, the row with one is weak.
// "ok" is too short to count as an entity.
TEST(Observation, SignalsFollowTheFirstRuleThatApplies) {
    struct Case { const char* name; std::string tool; std::string result; bool success; const char* signal; };
    const Case cases[] = {
        {"failure", "bash", "SUCCESS: Created file /w/a.txt", false, "none"},
        {"edit", "edit_file_by_lines", "SUCCESS: replaced lines 2-3\n  import os.path", true, "strong"},
        {"concluding", "bash", "STDOUT: In summary all steps passed", true, "medium"},
        {"chinese conclusion", "bash", "STDOUT: 任务完成", true, "medium"},
        {"two urls", "search_web", "see https://a.example/x and https://b.example/y", true, "strong"},
        {"one url", "fetch_webpage", "see https://c.example/z", true, "medium"},
        {"entities", "read_file", "alpha beta gamma", true, "medium"},
        {"one entity", "read_file", "ok alpha", true, "weak"},
        {"effect entity", "bash", "STDOUT: okay", true, "weak"},
        {"nothing", "bash", "ok", true, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state remembers addresses and entities already seen, so a shared one could lower the
        // signals of later rows.
        ReActState s("q");
        const auto obs = build_observation(tool_outcome(c.tool, c.result, c.success, c.success ? std::nullopt : std::optional<std::string>("boom")),
                                           "id", c.tool, s);
        EXPECT_EQ(obs["task_signal"], c.signal);
        if (!c.success) {
            // For a failed call the summary comes from the error, not from the result text.
            EXPECT_EQ(obs["summary"], "Error: boom");
        }
    }
    // The edit gives the first dotted token of the text as the updated file.
    ReActState s("q");
    const auto obs = build_observation(tool_outcome("edit_file_by_lines", "SUCCESS: replaced lines 2-3\n  import os.path"), "id",
                                       "edit_file_by_lines", s);
    EXPECT_EQ(strings(obs["state_delta"]["updated_files"]), std::vector<std::string>{"os.path"});
}

// build_observation itself notes in the state what it has seen: the second call finds nothing new
// although update_from_observation was not called in between. That makes the order of calls
// matter, and building the same observation twice gives different answers.
TEST(Observation, UrlsAndEntitiesCountAsNewOnlyOnce) {
    ReActState s("q");
    // Holds nine wNwN words besides the addresses, one more than the eight entities an observation
    // lists.
    const std::string result = "results https://a.example/1 https://b.example/2 " + std::string("w1w1 w2w2 w3w3 w4w4 w5w5 w6w6 w7w7 w8w8 w9w9");
    auto first = build_observation(tool_outcome("search_web", result), "1", "search_web", s);
    EXPECT_EQ(first["task_signal"], "strong");
    EXPECT_EQ(first["state_delta"]["result_entities"].size(), 8u);
    EXPECT_EQ(first["state_delta"]["new_urls"].size(), 2u);
    auto again = build_observation(tool_outcome("search_web", result), "2", "search_web", s);
    EXPECT_EQ(again["task_signal"], "weak");
    EXPECT_TRUE(again["state_delta"]["new_urls"].empty());
    EXPECT_TRUE(again["state_delta"]["new_entities"].empty());
}

TEST(Observation, ReportTextDependenciesAndErrorChanges) {
    ReActState s("q");
    // A skipped call has no result of its own: the summary is the bridge's report text.
    SkillExecutionOutcome skipped;
    skipped.success = true;
    skipped.result = "[Executed 1 tool call(s)]\n[{\"index\": 1, \"tool\": \"nope\", \"skipped\": true}]";
    skipped.operation_results = std::vector<ordered_json>{{{"index", 1}, {"tool", "nope"}, {"skipped", true}, {"reason", "not_builtin_tool"}}};
    auto obs = build_observation(skipped, "x", "nope", s);
    EXPECT_EQ(obs["summary"], skipped.result);

    SkillExecutionOutcome deps = tool_outcome("python_repl", "{\"success\": true}");
    (*deps.operation_results)[0]["installed_deps"] = {" numpy ", "bad dep!", 3, "numpy", "scikit-learn"};
    obs = build_observation(deps, "d", "python_repl", s);
    // " numpy " is trimmed, "bad dep!" is not a valid name, 3 is not a string and the second numpy
    // is a duplicate, which leaves two names in their first order.
    EXPECT_EQ(strings(obs["state_delta"]["installed_deps"]), (std::vector<std::string>{"numpy", "scikit-learn"}));
    EXPECT_EQ(obs["task_signal"], "medium");

    // These three must be built in this order, since each error is compared with the one the state
    // holds from before. The first has none to match; the second also normalises to "exit <n> at
    // line <n> in <path>", so it is no change; the third is new.
    const auto e1 = build_observation(tool_outcome("bash", "", false, "exit 1 at line 4 in /w/a.sh"), "e1", "bash", s);
    const auto e2 = build_observation(tool_outcome("bash", "", false, "exit 2 at line 9 in /w/b.sh"), "e2", "bash", s);
    const auto e3 = build_observation(tool_outcome("bash", "", false, "permission denied"), "e3", "bash", s);
    EXPECT_TRUE(e1["raw"]["error_changed"]);
    EXPECT_FALSE(e2["raw"]["error_changed"]);
    EXPECT_TRUE(e3["raw"]["error_changed"]);
    // The state keeps the error's own text, not its normalised form.
    EXPECT_EQ(s.last_error, "permission denied");
    EXPECT_EQ(e3["raw"]["error_type"], "execution_error");
}

// Calls 0, 3 and 6 fail, which makes three errors and four successes out of seven. The totals
// cover the whole run, but only the last five observations are passed on, so the list starts with
// call "2".
TEST(ReActState, OutcomeProjectionCountsObservations) {
    ReActState s("q");
    s.turn_count = 2;
    for (int i = 0; i < 7; ++i)
        s.update_from_observation(build_observation(tool_outcome("bash", "STDOUT: ok", i % 3 != 0, i % 3 ? std::nullopt : std::optional<std::string>("e")),
                                                    std::to_string(i), "bash", s));
    const auto p = s.build_outcome_projection();
    EXPECT_EQ(p["observation_stats"], (ordered_json{{"total", 7}, {"success", 4}, {"error", 3}}));
    EXPECT_EQ(p["recent_observations"].size(), 5u);
    EXPECT_EQ(p["recent_observations"][0]["tool_call_id"], "2");
    // No artifact was locked in this run, so the field is present and null.
    EXPECT_EQ(p["primary_artifact"], nullptr);
}

}  // namespace
}  // namespace tovalin::skill
