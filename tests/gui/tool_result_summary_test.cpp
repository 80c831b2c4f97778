// Tool-result summaries: the lines a finished tool card shows and whether it shows an error.
#include <gtest/gtest.h>

#include "gui/i18n/i18n.h"
#include "gui/modules/tool_result_summary.h"
#include "python_oracle_helper.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

// Goes through the same text lookup as the code under test, so an expectation built with tr
// follows a change of wording; the expectations written out in Chinese pin the wording itself.
std::string tr(const char* key, ordered_json values = ordered_json::object()) { return t(key, std::nullopt, values); }
// The count of skills, in the plural form the count takes.
std::string skills(int count) { return tp("chat.skill_count", count, {{"count", count}}); }

// Joins with a newline between parts and none at the end. The separator depends on what has been
// gathered so far, so an empty first part vanishes without leaving a blank line, while an empty
// later part leaves one.
std::string lines(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
    return out;
}

// The summaries are read in the Chinese window, whose texts these are; one test reads the English one.
class ToolResultSummary : public ::testing::Test {
protected:
    // The language is state shared by the whole process and every expected text depends on it, so
    // a failed switch ends the test here instead of giving a run of misleading mismatches.
    void SetUp() override { ASSERT_TRUE(set_language("zh-CN", false)); }
    // Runs even when SetUp or the test fails, so tests of other suites in the same program don't
    // inherit Chinese texts.
    void TearDown() override { set_language("en-US", false); }
};

// Overrides the fixture's language and uses the same result as the next test, so the two
// expectations differ only in labels and separators: ", " here, "、" there.
TEST_F(ToolResultSummary, TheEnglishWindowReadsTheSameLayersInEnglish) {
    ASSERT_TRUE(set_language("en-US", false));
    const std::string result = R"({"ok": true, "status": "success", "summary": "skill executed", "skill_name": "pdf",
        "output": {"final_response": "Saved", "execution_summary": {"turn_count": 3, "tool_calls": 4,
        "created_files": ["a", "b", "c", "d"]}}})";
    EXPECT_EQ(format_tool_result_for_display("pdf", result).text,
              lines({"skill executed", "Skill: pdf", "Result: Saved", "Process: executor turns=3, tool calls=4",
                     "Created files: a, b, c ...", "Output: final_response: Saved", "Output: execution_summary: dict[3]"}));
    // With no skill fields in the result, an array of named objects becomes one line: the item
    // count, then the names.
    EXPECT_EQ(format_tool_result_for_display("list_things", R"({"ok": true, "output": [{"name": "x"}, {"name": "y"}]})").text,
              "2 items: x, y");
}

TEST_F(ToolResultSummary, TheExecuteSkillAnswerReadsLayerByLayer) {
    const std::string result = R"({"ok": true, "status": "success", "summary": "skill executed", "skill_name": "pdf",
        "output": {"final_response": "Saved", "execution_summary": {"turn_count": 3, "tool_calls": 4,
        "created_files": ["a", "b", "c", "d"]}}})";
    const auto display = format_tool_result_for_display("pdf", result);
    EXPECT_TRUE(display.parsed);
    // The final response shows twice, once as the result layer and once in the preview of the
    // output object. Of four created files three are named and the ellipsis stands for the rest;
    // dict[3] counts the three keys of execution_summary.
    EXPECT_EQ(display.text, lines({"skill executed", "技能：pdf", "结果：Saved", "执行过程：executor 步数=3，工具调用=4",
                                   "新增文件：a、b、c ...", "输出：final_response: Saved",
                                   "输出：execution_summary: dict[3]"}));
    EXPECT_FALSE(is_error_tool_result(result, display.parsed));
}

// Each case runs through the formatter and then the error check, which is given the parsed flag
// the formatter returned, as the two are meant to be used together.
TEST_F(ToolResultSummary, FollowsTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        const char* tool;
        // Usually a JSON string whose content is itself JSON text. The "not text" case holds an
        // object directly: it is shown in Python's notation and counts as not parsed.
        ordered_json result;
        std::string text;
        // Tells that the text was valid JSON, not that it was summarised: the array case is true
        // although its text comes back unchanged, outer spaces included.
        bool parsed;
        // For unparsed text the "Error:" case is an error and plain words are not. For parsed
        // results a false ok or a status such as blocked or TIMEOUT makes an error, but the number
        // 0 as ok does not.
        bool error;
    };
    // Counts cover every item, names only the usable ones: the long list has seven entries, its
    // blank name is skipped, and the line reads 7 with a, c, d, e and an ellipsis. If the first
    // item has no name, the line gives the count alone, even when a later item has one.
    const Case cases[] = {
        {"raised tool", "list_dir", "Error: no such folder", "Error: no such folder", false, true},
        {"plain text", "list_dir", "just words", "just words", false, false},
        {"JSON array", "list_dir", " [1, 2] ", " [1, 2] ", true, false},
        {"blank", "list_dir", "  \n ", "", false, false},
        {"not text", "list_dir", ordered_json{{"ok", false}}, "{'ok': False}", false, false},
        {"failed with code", "list_dir",
         R"({"ok": false, "status": "failed", "error_code": "INVALID_INPUT", "summary": "bad path"})",
         lines({"bad path", tr("chat.error_code", {{"code", "INVALID_INPUT"}})}), true, true},
        {"named list", "list_dir", R"({"summary": "", "output": [{"name": "a"}, {"name": "b"}]})", "共 2 项：a、b", true,
         false},
        {"long named list", "list_dir",
         R"({"output": [{"name": "a"}, {"name": " "}, {"name": "c"}, {"name": "d"}, {"name": "e"}, {"name": "f"}, {"name": "g"}]})",
         "共 7 项：a、c、d、e ...", true, false},
        {"list of texts", "list_dir", R"({"output": ["x", "y", "z"]})", "共 3 项", true, false},
        {"first item has no name", "list_dir", R"({"output": [{"id": 1}, {"name": "b"}]})", "共 2 项", true, false},
        {"status only", "list_dir", R"({"status": "blocked"})", "status=blocked", true, true},
        {"status and code", "list_dir", R"({"status": "TIMEOUT", "error_code": 7})",
         lines({tr("chat.error_code", {{"code", "7"}}), }), true, true},
        {"empty object", "list_dir", "{}", tr("chat.execution_complete"), true, false},
        {"success without ok", "list_dir", R"({"status": "success"})", "status=success", true, false},
        {"ok zero is no error", "list_dir", R"({"ok": 0, "status": "done"})", "status=done", true, false},
        {"output text repeats summary", "grep", R"({"summary": "3 hits", "output": " 3 hits "})", "3 hits", true, false},
        {"output text adds", "grep", R"({"summary": "3 hits", "output": "a.txt:1"})", lines({"3 hits", "a.txt:1"}),
         true, false},
        {"generic summary kept for other tools", "search", R"({"summary": "Skill executed", "output": "x"})",
         lines({"Skill executed", "x"}), true, false},
        {"skill_list", "skill_list", R"({"summary": "skill executed", "output": [{"name": "pdf"}, {"name": "xlsx"}]})",
         lines({"skill executed", skills(2), tr("chat.skill_name", {{"name", "pdf、xlsx"}})}),
         true, false},
        {"skill_list empty", "skill_list", R"({"output": []})", lines({"技能列表已加载", skills(0)}),
         true, false},
        {"skill_install", "skill_install", R"({"ok": true})", "技能安装已完成", true, false},
        {"read_skill without doc", "read_skill", R"({"summary": "Skill document loaded", "skill_name": " pdf "})",
         "已读取技能文档：pdf", true, false},
    };
    for (const auto& c : cases) {
        // Puts the case's name into each failure message; the checks below don't stop the loop, so
        // one run reports all failing cases.
        SCOPED_TRACE(c.name);
        const auto display = format_tool_result_for_display(c.tool, c.result);
        EXPECT_EQ(display.text, c.text);
        EXPECT_EQ(display.parsed, c.parsed);
        EXPECT_EQ(is_error_tool_result(c.result, display.parsed), c.error);
    }
    // The status-and-code case has a code line, so no fallback line: the status shows nowhere.
    // Text that is JSON but was not parsed by the caller is never an error.
    EXPECT_FALSE(is_error_tool_result(R"({"ok": false})", false));
}

TEST_F(ToolResultSummary, CutsCountCodePointsAfterTrimming) {
    const std::string long_text(250, 'x');
    // 250 letters behind two spaces: trimming first leaves 240 letters before the ellipsis,
    // whereas cutting first would leave only 238. The ellipsis comes on top of the limit.
    const auto display = format_tool_result_for_display("grep", ordered_json{{"output", "  " + long_text}}.dump());
    EXPECT_EQ(display.text, std::string(240, 'x') + "...");
    std::string han;
    // 241 characters are one more than the limit, the shortest text that is cut. Each takes three
    // bytes in UTF-8, so a limit counted in bytes would stop after 80 of them.
    for (int i = 0; i < 241; ++i) han += "字";
    EXPECT_EQ(cut_text(han, 240), utils::cp_cut(han, 240) + "...");
    EXPECT_EQ(cut_text(" 字 ", 240), "字");
}

TEST_F(ToolResultSummary, ObjectPreviewPrefersKnownKeysThenFillsToSix) {
    const auto preview = format_dict_output_preview(ordered_json::parse(R"({
        "zeta": "last", "status": "ok", "content": "  ", "result": [1, "two", {"k": 1}, [3], 5],
        "message": {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7}, "error": null,
        "n": 2.5, "flag": true, "nested": {"x": 1}, "items": [1, 2], "more": "never shown"})"));
    // message, result and status come first although zeta precedes them in the input; zeta, n and
    // flag then fill up in input order. The blank content and the null error take no place, and
    // six lines are reached before nested, items and more. Inside a value the limits are six keys
    // for an object and four items for an array.
    EXPECT_EQ(preview, (std::vector<std::string>{
                           "message: {a、b、c、d、e、f ...}",
                           "result: [1, two, {'k': 1}, [3], ...]",
                           "status: ok",
                           "zeta: last",
                           "n: 2.5",
                           "flag: True",
                       }));
    // Null and empty text are skipped, but empty containers still get a line with their size.
    EXPECT_EQ(format_dict_output_preview(ordered_json::parse(R"({"a": null, "b": "", "c": [], "d": {}})")),
              (std::vector<std::string>{"c: list[0]", "d: dict[0]"}));
    // When every value would be skipped, a single line names the keys, so the reader still sees
    // what the output held.
    EXPECT_EQ(format_dict_output_preview(ordered_json::parse(R"({"summary": "", "b": null, "c": " "})")),
              (std::vector<std::string>{"输出字段：summary、b、c"}));
    EXPECT_TRUE(format_dict_output_preview(ordered_json::object()).empty());
}

TEST_F(ToolResultSummary, SkillLayersShowObservationsAndStopAtTwelveLines) {
    // The limit of four observations counts raw entries: the one that is not an object uses up a
    // place without giving a line, so "late", the fifth, is left out.
    ordered_json data = ordered_json::parse(R"({"skill_name": "x", "ok": false, "status": "error", "output": {
        "execution_summary": {"tool_calls": 0, "primary_artifact": "out.pdf", "updated_files": ["u"],
          "recent_observations": [
            {"tool": "bash", "exec_status": "error", "task_signal": "weak", "summary": "  exit 1  "},
            "not an object",
            {"status": "success", "summary": ""},
            {},
            {"tool": "late", "summary": "beyond the first four"}]},
        "a": 1, "b": 2, "c": 3, "d": 4, "e": 5}})");
    const auto layers = format_skill_execution_layers(data);
    // Five lines up to the steps heading, three steps and four output lines make twelve, which
    // cuts the output preview before d. Zero tool calls are still reported, and an observation
    // without any fields falls back to executor_step.
    EXPECT_EQ(layers, (std::vector<std::string>{
                          "技能：x", "执行过程：工具调用=0", "主产物：out.pdf", "更新文件：u", "内部步骤（最近）：",
                          "- bash | error | signal=weak: exit 1", "- success", "- executor_step",
                          "输出：execution_summary: dict[4]", "输出：a: 1", "输出：b: 2", "输出：c: 3"}));
    EXPECT_TRUE(looks_like_skill_execution_result(data));
    // The presence of final_response is enough, even when it is empty; a skill name with ok, as in
    // the next check, is not.
    EXPECT_TRUE(looks_like_skill_execution_result(ordered_json::parse(R"({"output": {"final_response": ""}})")));
    EXPECT_FALSE(looks_like_skill_execution_result(ordered_json::parse(R"({"skill_name": "x", "ok": true})")));
    EXPECT_EQ(format_skill_execution_layers(ordered_json::parse(R"({"output": null})")),
              std::vector<std::string>{"技能执行已完成"});
}

TEST_F(ToolResultSummary, SkillDocumentPreviewMatchesPythonRegexes) {
    // Each document probes one edge: a full header, padding and a second title, more than six
    // parameters, a value on the following line, no fields at all, and headings without a usable
    // title. In the last, "\s+" runs over the line break, so the title is "name:x" while the name
    // is "x".
    const std::vector<std::string> docs = {
        "---\nname: pdf\ndescription: Work with PDF files, merge and split them\nrequired:\n  - path\n  - mode\n---\n# PDF tools\nbody",
        "name:   spaced   \n# Title one\n# Title two",
        "required:\n- a\n- b\n- c\n- d\n- e\n- f\n- g\n",
        "description:\n  on the next line\n",
        "plain text with no fields at all " + std::string(230, 'y'),
        "#nospace\n#   \nname:x",
    };
    ordered_json cases = ordered_json::array();
    for (const auto& d : docs) cases.push_back(d);
    // Python's own regexes supply the raw captures, so the C++ matching is compared with them and
    // not with hand-made expectations. The script puts a newline before the text so that a field
    // on the very first line matches too.
    const ordered_json expected = test::run_python_oracle(R"PY(
import json, re, sys
out = []
for doc in json.load(open(sys.argv[1])):
    text = doc.strip()
    m = re.search(r"\nname:\s*([^\n]+)", "\n" + text)
    d = re.search(r"\ndescription:\s*([^\n]+)", "\n" + text)
    t = re.search(r"^#\s+(.+)$", text, re.MULTILINE)
    r = re.search(r"required:\s*\n((?:\s*-\s*[^\n]+\n?)*)", text)
    params = [p.strip() for p in re.findall(r"-\s*([^\n]+)", r.group(1)) if p.strip()] if r else []
    out.append([m.group(1).strip() if m else None, d.group(1).strip() if d else None,
                t.group(1).strip() if t else None, params, text])
print(json.dumps(out, ensure_ascii=False))
)PY", cases);
    // Must stop the test on a mismatch, because the loop reads expected by the index of docs.
    ASSERT_EQ(expected.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(docs[i]);
        std::vector<std::string> want;
        const auto& e = expected[i];
        if (!e[0].is_null()) want.push_back(tr("chat.skill_name", {{"name", e[0]}}));
        if (!e[1].is_null()) want.push_back(tr("chat.skill_desc", {{"desc", cut_text(e[1].get<std::string>(), 140)}}));
        if (!e[2].is_null()) want.push_back(tr("chat.skill_title", {{"title", e[2]}}));
        if (!e[3].empty()) {
            std::string joined;
            // Labels, cuts and joins are rebuilt here because the script returns bare captures.
            // Seven parameters a to g give "a、b、c、d、e、f ...".
            for (std::size_t k = 0; k < e[3].size() && k < 6; ++k) joined += (k ? "、" : "") + e[3][k].get<std::string>();
            if (e[3].size() > 6) joined += " ...";
            want.push_back(tr("chat.required_params", {{"params", joined}}));
        }
        // The text itself is shown only when no field was found: the plain document has 263
        // characters and is cut to 220 plus the ellipsis.
        if (want.empty()) want.push_back(cut_text(e[4].get<std::string>(), 220));
        EXPECT_EQ(extract_skill_doc_preview(docs[i]), want);
    }
    EXPECT_TRUE(extract_skill_doc_preview("   ").empty());
    const auto shown = format_tool_result_for_display(
        "read_skill", ordered_json{{"summary", "skill document loaded"}, {"skill_name", "pdf"}, {"output", docs[0]}}.dump());
    // Only the heading is compared, since the preview below it is covered above. The generic
    // summary gives way to a heading with the skill's name.
    EXPECT_EQ(shown.text.substr(0, shown.text.find('\n')), "已读取技能文档：pdf");
}

TEST_F(ToolResultSummary, SkillListPreviewNamesTheFirstEight) {
    ordered_json list = ordered_json::array();
    for (int i = 1; i <= 10; ++i) list.push_back({{"name", "s" + std::to_string(i)}});
    // Replaces s3. The entry still counts towards the ten and towards the first eight, so seven
    // names appear and s9 does not move up.
    list[2] = "not an object";
    EXPECT_EQ(format_skill_list_preview(list),
              (std::vector<std::string>{skills(10),
                                        tr("chat.skill_name", {{"name", "s1、s2、s4、s5、s6、s7、s8 ..."}})}));
    // Without any name to show, the count line stands alone.
    EXPECT_EQ(format_skill_list_preview(ordered_json::array({"a"})),
              std::vector<std::string>{skills(1)});
}

}  // namespace
}  // namespace tovalin::gui
