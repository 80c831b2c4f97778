// JSON extraction from model replies, skill-name helpers, the tool schemas, and name similarity
// checked against Python's difflib.
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/tovalin_r/tools/agent_tools.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

// Pins the helpers between model text and tool calls: finding a JSON object in a reply,
// recognising skill names, describing the tools and ranking similar names. JSON results are mostly
// compared as dumped text, so key order and spacing count too. The similarity tests take their
// expected values from a python3 child process and are skipped when it prints nothing.
TEST(ExtractJson, FindsTheObjectInTheFormsModelsWrite) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The forms are a fence with a language tag, a bare fence, plain JSON with blanks, and an
    // object amid prose. In the last case the "}" inside the string must not end the object, and
    // the fenced object wins over the later one.
    const Case cases[] = {
        {"Here is the plan:\n```json\n{\"goal\": \"g\", \"step\": {\"id\": 1}}\n```\nThat is all.",
         R"({"goal": "g", "step": {"id": 1}})"},
        {"```\n{\"a\": 1}\n```", R"({"a": 1})"},
        {"  {\"mode\": \"direct\"}  ", R"({"mode": "direct"})"},
        {"Sure! {\"x\": [1, 2]} hope it helps", R"({"x": [1, 2]})"},
        {"```json {\"a\": \"}\"} ``` and {\"b\": 2}", R"({"a": "}"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utils::json_dumps(extract_json(c.text)), c.expected);
    }
}

TEST(ExtractJson, FailsWithTheStartOfTheText) {
    // Long enough to be cut: the first 15 characters are words, so the 200 quoted in the message
    // end with 185 of the 300 x.
    const std::string text = "no object here " + std::string(300, 'x');
    try {
        extract_json(text);
        // Reached only if extract_json returned instead of throwing.
        FAIL() << "no error";
    } catch (const JsonExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), "No JSON object found in: " + text.substr(0, 200));
    }
    // A fenced block that is no JSON fails instead of falling through to a later object.
    EXPECT_THROW(extract_json("```json\n{not json}\n``` {\"a\": 1}"), nlohmann::json::exception);
    // An opening brace is present, so the text counts as broken JSON and the JSON library's
    // exception comes out.
    EXPECT_THROW(extract_json("{\"a\": "), nlohmann::json::exception);
}

TEST(SkillNames, NormaliseMatchAndPick) {
    // Outer blanks go, letters become lower case, and hyphens and inner spaces both become
    // underscores.
    EXPECT_EQ(normalize_skill_name("  Web-Search Tool "), "web_search_tool");
    // The match ignores the separator, but the result is the spelling from the list, "web-search",
    // not the user's "web search".
    EXPECT_EQ(extract_explicit_skill_name("please use web search for the news", {"pdf", "web-search"}), "web-search");
    // An empty name is contained in every text, so it has to be skipped or it would match here.
    EXPECT_EQ(extract_explicit_skill_name("hello", {"pdf", ""}), std::nullopt);
    EXPECT_TRUE(mentions_skill_name("run web_search now", "web-search"));
    EXPECT_TRUE(mentions_skill_name("Use PDF", "pdf"));
    EXPECT_FALSE(mentions_skill_name("", "pdf"));
    EXPECT_TRUE(can_direct_execute_skill("use the PDF skill", Json{{"skill_name", "pdf"}, {"request", "read"}}));
    // The literal word skill_name in the text is enough, even though the skill "x" itself is not
    // mentioned.
    EXPECT_TRUE(can_direct_execute_skill("set skill_name please", Json{{"skill_name", "x"}, {"request", "r"}}));
    // A request of blanks counts as missing, although the skill is named.
    EXPECT_FALSE(can_direct_execute_skill("use pdf", Json{{"skill_name", "pdf"}, {"request", "  "}}));
    EXPECT_FALSE(can_direct_execute_skill("hello", Json{{"skill_name", "pdf"}, {"request", "r"}}));

    llm::ToolCall call{"c1", "execute_skill", Json{{"skill_name", "pdf"}, {"request", "读"}}};
    // The arguments are JSON text inside JSON, hence the escaped quotes; the Chinese character is
    // not turned into an escape.
    EXPECT_EQ(utils::json_dumps(skill_call_to_openai_payload(call)),
              R"({"id": "c1", "type": "function", "function": {"name": "execute_skill", )"
              R"("arguments": "{\"skill_name\": \"pdf\", \"request\": \"读\"}"}})");
}

TEST(AgentToolSchemas, FiveToolsInOrderWithTheirRequiredParameters) {
    EXPECT_EQ(agent_tool_names(),
              (std::vector<std::string>{"search_skill", "execute_skill", "download_skill", "create_skill", "ask_user"}));
    ASSERT_EQ(SKILL_SEARCH_EXECUTE_SCHEMAS().size(), 4u);
    const auto& schemas = AGENT_TOOL_SCHEMAS();
    // The checks below go by position, so they rely on the order of names compared above: 0 is
    // search_skill, 1 execute_skill and 4 ask_user.
    EXPECT_EQ(schemas[0]["function"]["parameters"]["required"], Json::array({"query"}));
    EXPECT_EQ(schemas[0]["function"]["parameters"]["properties"]["k"]["default"], 5);
    EXPECT_EQ(schemas[1]["function"]["parameters"]["required"], Json::array({"skill_name", "request"}));
    EXPECT_NE(schemas[1]["function"]["description"].get<std::string>().find(
                  "MUST NOT be used to execute remote or non-existent skills"),
              std::string::npos);
    EXPECT_NE(schemas[4]["function"]["description"].get<std::string>().find("The execution will pause until the user responds."),
              std::string::npos);
    for (const auto& schema : schemas) EXPECT_EQ(schema["type"], "function");
}

// Python's difflib, run as a child process: the reference for the ratio and the suggestion order.
// `data` is handed over as the script's argument (JSON without single quotes).
std::string python(const std::string& script, const std::string& data) {
    // The shell sees both parts in single quotes, so neither may contain one; the scripts use
    // double quotes for that reason. Stderr is dropped, which leaves empty output as the only sign
    // of a failure.
    std::string command = "python3 -c '" + script + "' '" + data + "' 2>/dev/null";
    // pclose runs on every return, and unique_ptr does not call it when popen gave null.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    // The buffer is not null-terminated, so the loop appends by the count from fread and ends when
    // that is 0.
    std::array<char, 4096> buffer{};
    while (const auto n = fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    return out;
}

TEST(Similarity, AgreesWithDifflib) {
    // The ratio is twice the matched characters over the total length: xlsx and xls give 2*3/7. In
    // "abcd" and "dcba" only one character can match in order, so 2*1/8. The last pair has a
    // second string of 242 characters, because difflib treats very frequent characters differently
    // from a length of 200 on.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"web_serch", "web-search"}, {"pdf", "pdf"},       {"docx", "pdf"},        {"", "abc"},
        {"image-analysis", "image_analyze"}, {"xlsx", "xls"}, {"天气查询", "天气"}, {"abcd", "dcba"},
        {std::string(250, 'a') + "b", std::string(240, 'a') + "bc"},
    };
    Json input = Json::array();
    for (const auto& [a, b] : pairs) input.push_back(Json::array({a, b}));
    const std::string ratios = python(
        "import difflib,json,sys; d=json.loads(sys.argv[1]); "
        "print(json.dumps([difflib.SequenceMatcher(None,a,b).ratio() for a,b in d]))",
        utils::json_dumps(input));
    // The script prints at least a pair of brackets, so empty output means that it did not run to
    // its end.
    if (ratios.empty()) GTEST_SKIP() << "python3 is not available";
    const auto expected = utils::json_parse(ratios);
    ASSERT_TRUE(expected);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(pairs[i].first.substr(0, 20) + " / " + pairs[i].second.substr(0, 20));
        EXPECT_DOUBLE_EQ(similarity_ratio(pairs[i].first, pairs[i].second), (*expected)[i].get<double>());
    }
}

TEST(Similarity, SuggestionsFollowGetCloseMatches) {
    const std::vector<std::string> names = {"web-search", "web-scrape", "websearch", "pdf", "web_search_pro", "docx"};
    // "zzz" shares no letter with any name, so it also covers the empty result.
    const std::vector<std::string> words = {"web_search", "pdfs", "web", "zzz", "search"};
    Json input = Json::object();
    input["names"] = names;
    input["words"] = words;
    const std::string out = python(
        "import difflib,json,sys; d=json.loads(sys.argv[1]); "
        "print(json.dumps([difflib.get_close_matches(w,d[\"names\"],n=3,cutoff=0.5) for w in d[\"words\"]]))",
        utils::json_dumps(input));
    if (out.empty()) GTEST_SKIP() << "python3 is not available";
    const auto expected = utils::json_parse(out);
    ASSERT_TRUE(expected);
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i]);
        // close_matches gets no limits here, so its own have to equal n=3 and cutoff=0.5 in the
        // script. Comparing arrays checks the order of the suggestions as well, best first.
        EXPECT_EQ(Json(close_matches(words[i], names)), (*expected)[i]);
    }
}

}  // namespace
}  // namespace tovalin::agent
