/*
 * Checks how a model's chat reply becomes text plus tool calls, from repairing damaged argument
 * text up to the finished LLMResponse. Small builders make replies in the choices, message and
 * finish_reason shape, and the tests alter one part at a time. The lower readers are called
 * directly for their own rules, then _build_response_from_raw is checked for which source of calls
 * it uses: structured calls, blocks in the content, calls written into the text, or the provider's
 * own reply. _sanitize_response comes after building, because it leaves the text alone once calls
 * have been found.
 */
#include "middleware/llm/reply_parsing.h"

#include <gtest/gtest.h>

using namespace tovalin::llm;

namespace {

// Passing std::nullopt as finish writes an explicit JSON null, not a missing key. The usage
// numbers are fixed, and the usage test relies on their total of 15.
Json reply(Json message, std::optional<std::string> finish = "stop") {
    Json choice = Json::object();
    choice["message"] = std::move(message);
    choice["finish_reason"] = finish ? Json(*finish) : Json(nullptr);
    Json raw = Json::object();
    raw["choices"] = Json::array({choice});
    raw["usage"] = Json::parse(R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15})");
    return raw;
}

// A null tool_calls leaves the key out altogether, while null content is written as an explicit
// null. The case where tool_calls is present but null is written out by hand in the odd shapes
// test.
Json msg(Json content, Json tool_calls = nullptr) {
    Json m = Json::object();
    m["role"] = "assistant";
    m["content"] = std::move(content);
    if (!tool_calls.is_null()) m["tool_calls"] = std::move(tool_calls);
    return m;
}

// The arguments go in unparsed: a C string becomes a JSON string, as providers send it, and an
// object or number stays what it is. That lets one builder cover both damaged text and values that
// need no parsing.
Json structured(const char* id, const char* name, Json arguments) {
    Json fn = Json::object();
    fn["name"] = name;
    fn["arguments"] = std::move(arguments);
    Json entry = Json::object();
    entry["id"] = id;
    entry["type"] = "function";
    entry["function"] = std::move(fn);
    return entry;
}

// Comparing the whole list of names checks count, order and identity in one assertion.
std::vector<std::string> names(const std::vector<ToolCall>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
}

// Generated ids differ from call to call, so only their form is checked: the three characters of
// "tc_" plus twelve more make 15. Searching backwards from position 0 can match only at the start,
// which makes rfind a prefix test.
bool generated_id(const std::string& id) { return id.size() == 15 && id.rfind("tc_", 0) == 0; }

}  // namespace

TEST(ArgumentRepair, RepairsCommonDamageInThreeSteps) {
    struct Case {
        const char* raw;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"q": "x"})", R"({"q":"x"})"},
        {R"({"q": "x")", R"({"q":"x"})"},                              // closing brace missing
        {"  Sure: {\"q\": \"x\", \"n\": 2\r\n", R"({"n":2,"q":"x"})"},  // text before, CR, no brace
        {R"({'q': 'x', 'n': 'y',})", R"({"n":"y","q":"x"})"},         // single quotes, trailing comma
        {R"({"path": 'a b', "flags": ['x', 'y'] })", R"({"flags":["x","y"],"path":"a b"})"},
        {R"({"q": "x",  })", R"({"q":"x"})"},
        {"[1, 2]", "[1,2]"},  // any JSON value is answered; callers keep only objects
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Dumping and parsing again puts both sides into plain nlohmann::json, whose objects
        // compare without regard to key order. The repaired {"q": "x", "n": 2} therefore equals
        // the expected {"n":2,"q":"x"}.
        EXPECT_EQ(nlohmann::json::parse(_parse_tool_args_with_repair(c.raw).dump()), nlohmann::json::parse(c.expected));
    }
    // These mark where repair stops. A flat object without its closing brace is mended above, but
    // {"a": {"b": 1} also lacks just one brace and still throws, so callers can't count on nested
    // objects being closed. Empty text throws as well; the {} for blank arguments comes from
    // _parse_tool_calls.
    for (const char* broken : {R"({"q": x y z)", "not json at all", R"({"a": {"b": 1})", ""}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(_parse_tool_args_with_repair(broken), nlohmann::json::parse_error);
    }
    // Nesting deep enough to exhaust a printer's stack is refused as broken JSON.
    EXPECT_THROW(_parse_tool_args_with_repair(std::string(100000, '[') + std::string(100000, ']')),
                 nlohmann::json::parse_error);
}

// Two outcomes are kept apart here. Argument text that can't be repaired costs the call itself,
// while arguments that are blank, or are readable but no object, keep the call and give it {}.
// Entries of the wrong shape are passed over without disturbing their neighbours.
TEST(StructuredToolCalls, OneBadCallDropsOnlyItself) {
    const Json entries = Json::array({
        structured("call_1", "search", R"({"q": "x")"),         // repaired
        structured("call_2", "broken", R"({"q": x y z)"),       // beyond repair: dropped with a warning
        structured("", "ls", Json::parse(R"({"path": "."})")),  // a map taken as is, id generated
        structured("call_4", "noargs", "   "),                  // blank text: {}
        structured("call_5", "listargs", "[1, 2]"),             // not an object: {}
        structured("call_6", "numargs", 5),
        Json::parse(R"({"id": "x", "type": "function"})"),       // no function part: skipped
        Json::parse(R"({"id": "y", "function": "oops"})"),
        "not an entry",
    });
    const auto calls = _parse_tool_calls(entries);
    // Survivors keep their order from the input, so the indexes below count survivors, not
    // entries: calls[1] is the third entry, "ls", because the second was dropped.
    EXPECT_EQ(names(calls), (std::vector<std::string>{"search", "ls", "noargs", "listargs", "numargs"}));
    EXPECT_EQ(calls[0].id, "call_1");
    EXPECT_EQ(calls[0].arguments, Json::parse(R"({"q": "x"})"));
    EXPECT_TRUE(generated_id(calls[1].id)) << calls[1].id;
    EXPECT_EQ(calls[1].arguments, Json::parse(R"({"path": "."})"));
    // Index 2 onwards covers noargs, listargs and numargs, the three whose arguments fall back to
    // {}.
    for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i].arguments, Json::object());
    // A tool_calls value that is an object and not a list gives no calls and doesn't throw.
    EXPECT_TRUE(_parse_tool_calls(Json::object()).empty());
}

TEST(BuildResponse, StructuredReplyKeepsUsageAndConfiguredModel) {
    auto raw = reply(msg("Let me look.", Json::array({structured("c1", "search", R"({"q": "x"})")})), "tool_calls");
    // The body names a different model from the argument, so the check on r.model shows that the
    // configured name wins. The echoed name is still found in raw_response, which must equal the
    // whole body.
    raw["model"] = "provider-echo";
    const auto r = _build_response_from_raw(raw, "openai/gpt-4o");
    EXPECT_EQ(r.content, "Let me look.");
    ASSERT_EQ(r.tool_calls.size(), 1u);
    EXPECT_EQ(r.tool_calls[0].to_dict(), Json::parse(R"({"id": "c1", "name": "search", "arguments": {"q": "x"}})"));
    EXPECT_EQ(r.model, "openai/gpt-4o");
    EXPECT_EQ(r.finish_reason, "tool_calls");
    EXPECT_EQ(r.usage["total_tokens"], 15);
    EXPECT_EQ(r.raw_response, raw);
}

TEST(BuildResponse, ContentListsJoinTheirTextsByNewline) {
    const auto parts = Json::parse(R"([{"type": "text", "text": "one"}, {"type": "image_url", "image_url": {}},
                                       "two", {"type": "text"}, 7])");
    // The joined text ends in a newline because a text part without its text still takes its place
    // as an empty string: "one", "two" and "" give "one\ntwo\n". The image part and the number add
    // neither text nor separator.
    EXPECT_EQ(_build_response_from_raw(reply(msg(parts)), std::nullopt).content, "one\ntwo\n");
    // With no text part in the list the content is absent, not an empty string, so callers can
    // tell "no text" from "empty text".
    EXPECT_FALSE(_build_response_from_raw(reply(msg(Json::parse(R"([{"type": "image_url"}])"))), std::nullopt)
                     .content.has_value());
}

TEST(BuildResponse, OddShapesGiveAnEmptyResponseNotAnError) {
    // Each shape breaks at a different depth: the reply itself, choices, the first choice, the
    // message, then single fields. A value of the wrong type counts as missing, so a usage of 5
    // becomes {} and a finish_reason of 3 becomes no reason.
    const Json shapes[] = {
        Json::object(),
        nullptr,
        Json::parse(R"({"choices": []})"),
        Json::parse(R"({"choices": "x", "usage": 5})"),
        Json::parse(R"({"choices": [{"message": null}]})"),
        Json::parse(R"({"choices": [{"message": {"content": null, "tool_calls": null}, "finish_reason": 3}]})"),
        Json::parse(R"({"choices": [5], "unknown": {"deep": [1]}})"),
    };
    for (const auto& raw : shapes) {
        SCOPED_TRACE(raw.dump());
        const auto r = _build_response_from_raw(raw, "m");
        EXPECT_FALSE(r.content.has_value());
        EXPECT_TRUE(r.tool_calls.empty());
        EXPECT_EQ(r.usage, Json::object());
        EXPECT_FALSE(r.finish_reason.has_value());
    }
    // Content that is neither text, list nor null isn't lost: the number 42 comes out as its JSON
    // text.
    EXPECT_EQ(_build_response_from_raw(reply(msg(42)), "m").content, "42");
}

// A call written into the text is recovered; the text itself is left for _sanitize_response, which
// leaves it alone because there are calls now.
TEST(BuildResponse, RecoversCallsWrittenIntoTheText) {
    const std::string text =
        "<tool_call>\n{\"name\": \"search\", \"arguments\": {\"q\": \"weather\"}}\n</tool_call>";
    // The finish reason here is the builder's default "stop", so recovering calls from text must
    // not depend on the provider announcing a tool finish.
    const auto r = _build_response_from_raw(reply(msg(text)), "m");
    ASSERT_EQ(r.tool_calls.size(), 1u);
    EXPECT_EQ(r.tool_calls[0].name, "search");
    EXPECT_EQ(r.tool_calls[0].arguments, Json::parse(R"({"q": "weather"})"));
    EXPECT_TRUE(generated_id(r.tool_calls[0].id));
    EXPECT_EQ(r.content, text);
    EXPECT_EQ(_sanitize_response(r).content, text);
}

// A block's input may be an object or JSON text. Unlike a structured call, a block whose input
// text can't be read keeps its call: "bad" arrives with {}. Only the text block reaches the
// content, and a block without an id gets a generated one.
TEST(BuildResponse, ToolUseBlocksGiveCalls) {
    const auto blocks = Json::parse(R"([{"type": "text", "text": "Checking."},
        {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"city": "Paris"}},
        {"type": "tool_use", "name": "ping", "input": "{\"n\": 1}"},
        {"type": "tool_use", "name": "bad", "input": "nope"}])");
    const auto r = _build_response_from_raw(reply(msg(blocks), "tool_use"), "m");
    EXPECT_EQ(names(r.tool_calls), (std::vector<std::string>{"get_weather", "ping", "bad"}));
    EXPECT_EQ(r.tool_calls[0].id, "toolu_1");
    EXPECT_EQ(r.tool_calls[0].arguments, Json::parse(R"({"city": "Paris"})"));
    EXPECT_TRUE(generated_id(r.tool_calls[1].id));
    EXPECT_EQ(r.tool_calls[1].arguments, Json::parse(R"({"n": 1})"));
    EXPECT_EQ(r.tool_calls[2].arguments, Json::object());
    EXPECT_EQ(r.content, "Checking.");
}

TEST(BuildResponse, ProviderOwnReplyIsTheLastResort) {
    const char* original = R"({"content": [{"type": "tool_use", "id": "toolu_9", "name": "from_original",
                                "input": {"a": 1}}]})";
    // Text form of the provider's reply, nothing in the message: its blocks are used.
    auto raw = reply(msg(nullptr), "tool_use");
    // The original reply is stored as text here, so it has to be parsed before its blocks can be
    // read. The message holds neither text nor calls, which leaves this as the one source.
    raw[std::string(RAW_ORIGINAL_RESPONSE_KEY)] = original;
    auto r = _build_response_from_raw(raw, "m");
    EXPECT_EQ(names(r.tool_calls), (std::vector<std::string>{"from_original"}));
    EXPECT_EQ(r.tool_calls[0].id, "toolu_9");

    // Calls written into the text win over the provider's blocks.
    raw = reply(msg(R"(<tool_call>{"name": "from_text", "arguments": {}}</tool_call>)"), "tool_use");
    raw[std::string(RAW_ORIGINAL_RESPONSE_KEY)] = Json::parse(original);
    r = _build_response_from_raw(raw, "m");
    // One name is expected, not two: the sources aren't merged, and once the text has given a call
    // the provider's blocks add nothing.
    EXPECT_EQ(names(r.tool_calls), (std::vector<std::string>{"from_text"}));

    // An unreadable original reply is skipped quietly.
    raw = reply(msg(nullptr), "tool_calls");
    raw[std::string(RAW_ORIGINAL_RESPONSE_KEY)] = "{not json";
    EXPECT_TRUE(_build_response_from_raw(raw, "m").tool_calls.empty());
}

TEST(BuildResponse, ToolFinishWithNothingToFindKeepsTheReplyAsItIs) {
    // Empty content stays "" and doesn't turn into a missing value. The finish reason also stays
    // "tool_calls" with no calls present, so code that uses a response has to look at the list of
    // calls, not at the reason.
    const auto r = _build_response_from_raw(reply(msg(""), "tool_calls"), "m");
    EXPECT_TRUE(r.tool_calls.empty());
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.finish_reason, "tool_calls");
}

// Formats are tried in a fixed order, and the first one that gives a call ends the search. Place
// in the text doesn't matter: in the second case the tool_call markup comes first, yet the
// execute_skill call is the one returned.
TEST(RawContentCalls, EachFormatAndTheFirstFormatWins) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> names;
        // Holds the arguments of the first call only; later calls in the same text are checked by
        // name.
        Json first_args;
    };
    // Parameter values written as markup are trimmed and read as JSON where they parse, otherwise
    // kept as text: "[1, 2]" becomes a list, "3" a number, and a.pdf stays a string. Tags match in
    // any letter case, and attribute values may have double, single or no quotes. An argument
    // closed by the wrong tag is left out without swallowing the next one, so "unclosed" is
    // missing while "count" is read.
    const Case cases[] = {
        {"execute_skill",
         "<execute_skill>\n  <skill_name> pdf_reader </skill_name>\n  <parameters><path> a.pdf </path><pages>[1, 2]</pages>"
         "<note>see \"x\"</note></parameters>\n</execute_skill><EXECUTE_SKILL><parameters/></EXECUTE_SKILL>",
         {"pdf_reader"},
         Json::parse(R"({"path": "a.pdf", "pages": [1, 2], "note": "see \"x\""})")},
        {"execute_skill beats tool_call",
         "<tool_call>{\"name\": \"other\", \"arguments\": {}}</tool_call>"
         "<execute_skill><skill_name>xlsx</skill_name></execute_skill>",
         {"xlsx"},
         Json::object()},
        {"tool_call", "a <TOOL_CALL> {\"tool\": \"ls\", \"input\": \"{\\\"path\\\": \\\"/\\\"}\"} </tool_call> b",
         {"ls"},
         Json::parse(R"({"path": "/"})")},
        {"invoke",
         "<function_calls><invoke name=\"grep\"><parameter name=\"pattern\">TODO</parameter>"
         "<arg name=\"unclosed\">v</parameter><PARAMETER name='count'>3</parameter></invoke><invoke name=read><arg name=path>x.txt</arg></invoke>"
         "</function_calls>",
         {"grep", "read"},
         Json::parse(R"({"pattern": "TODO", "count": 3})")},
        // The bracket reader wants one object; the list inside is then found as standalone JSON.
        {"bracket list", "[TOOL_CALLS] [{\"name\": \"a\", \"arguments\": {\"k\": 1}}] [/TOOL_CALLS]", {"a"},
         Json::parse(R"({"k": 1})")},
        {"bracket", "[TOOL_CALLS] {\"name\": \"calc\", \"arguments\": {\"x\": 1}} [/TOOL_CALLS]", {"calc"},
         Json::parse(R"({"x": 1})")},
        {"standalone JSON",
         "I will call {\"name\": \"search\", \"arguments\": {\"q\": \"{braces} in text\", \"o\": {\"k\": 1}}} now "
         "and {\"function\": \"f2\", \"parameters\": {\"a\": 2}}",
         {"search", "f2"},
         Json::parse(R"({"q": "{braces} in text", "o": {"k": 1}})")},
        {"kimi",
         "functions.get_time:0<|tool_call_argument_begin|>{\"tz\": \"UTC\"}<|tool_call_argument_end|> "
         "functions.get_date:1 {\"fmt\": \"iso\"}",
         {"get_time", "get_date"},
         Json::parse(R"({"tz": "UTC"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto calls = _parse_raw_content_tool_calls(c.text);
        EXPECT_EQ(names(calls), c.names);
        // A failed name check doesn't stop the test, so this guard keeps calls[0] from being read
        // on an empty list.
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].arguments, c.first_args);
            EXPECT_TRUE(generated_id(calls[0].id));
        }
    }
}

TEST(RawContentCalls, FormsThatGiveNoCall) {
    // A text refused by one format still goes on to the later ones, so each of these has to fail
    // in all of them. A call needs a name that is a non-empty string: an empty one, null or an
    // object won't do, and neither will the invoke name "a b" with its blank.
    const char* texts[] = {
        "",
        "plain prose",
        "functions.search:0 {\"filter\": {\"range\": 1}}",  // the KIMI object ends at the first "}"
        "<tool_call>not json</tool_call>",
        "<tool_call>[1, 2]</tool_call>",
        "<tool_call>{\"name\": \"\", \"tool\": null}</tool_call>",
        "<tool_call>{\"name\": {\"nested\": true}}</tool_call>",
        "<invoke name=\"a b\"></invoke>",
        "<execute_skill><parameters><a>1</a></parameters></execute_skill>",  // no skill name
        "{\"name\": \"unclosed\", \"arguments\": {",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(_parse_raw_content_tool_calls(t).empty());
    }
}

TEST(JsonToolCallReader, KeysInTheirOrder) {
    struct Case {
        const char* text;
        const char* name;
        const char* args;
        const char* id;  // nullptr: generated
    };
    // Precedence follows the reader's own list of keys, not their position in the text: tool_input
    // is written before input in the fourth case, yet input wins. Names work alike, with an empty
    // "name" giving way to "tool_name". An empty id counts as none and is replaced by a generated
    // one.
    const Case cases[] = {
        {R"({"name": "a", "tool": "b", "arguments": {"x": 1}})", "a", R"({"x": 1})", nullptr},
        {R"({"name": "", "tool_name": "t", "input": {"y": 2}})", "t", R"({"y": 2})", nullptr},
        // An empty value falls through to the next key: arguments, parameters, input, tool_input.
        {R"({"name": "a", "arguments": {}, "parameters": {"p": 1}, "input": {"i": 1}})", "a", R"({"p": 1})", nullptr},
        {R"({"name": "a", "tool_input": {"t": 1}, "input": {"i": 1}})", "a", R"({"i": 1})", nullptr},
        {R"({"name": "a", "arguments": "{\"s\": 1}"})", "a", R"({"s": 1})", nullptr},
        {R"({"name": "a", "arguments": "not json"})", "a", "{}", nullptr},
        {R"({"name": "a", "arguments": [1]})", "a", "{}", nullptr},
        {R"({"name": "a", "id": "call_7"})", "a", "{}", "call_7"},
        {R"( {"function": "f", "id": ""} )", "f", "{}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto call = _try_parse_json_tool_call(c.text);
        // ASSERT leaves the test before an empty optional could be dereferenced, which also means
        // that the cases after a failing one don't run.
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->name, c.name);
        EXPECT_EQ(call->arguments, Json::parse(c.args));
        if (c.id) EXPECT_EQ(call->id, c.id);
        else EXPECT_TRUE(generated_id(call->id));
    }
}

TEST(JsonToolCallReader, BraceCountingIgnoresQuotes) {
    // Counting from the brace at index 2, depth goes 1, 2, back to 1 at the brace inside the
    // string, then 0 at the next one, so the cut text lacks its outer brace. Balanced braces in a
    // string cancel out, which is why "{braces} in text" is read correctly in the format table.
    const std::string text = R"(x {"name": "a", "arguments": {"q": "}"}} y)";
    // Counting ignores quoting, so the object is cut at the brace inside the string and does not parse.
    EXPECT_FALSE(_try_parse_json_tool_call_at(text, 2).has_value());
    const std::string ok = R"(x {"name": "a", "arguments": {"q": 1}} y)";
    const auto call = _try_parse_json_tool_call_at(ok, 2);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->arguments, Json::parse(R"({"q": 1})"));
    // An object that is still open at the end of the text, or a start beyond the end, gives an
    // empty result and no exception.
    EXPECT_FALSE(_try_parse_json_tool_call_at(R"({"name": "a")", 0).has_value());
    EXPECT_FALSE(_try_parse_json_tool_call_at("{}", 10).has_value());
}

TEST(SanitizeResponse, CleansOnlyRepliesWithoutCalls) {
    LLMResponse only_markup;
    only_markup.content = "  <tool_call>{\"name\": \"x\"</tool_call>\n<|im_end|> ";
    only_markup.finish_reason = "stop";
    only_markup.model = "m";
    only_markup.usage = Json::parse(R"({"total_tokens": 3})");
    // The block is removed although the JSON inside it is incomplete. Once the end marker and the
    // blanks are gone too nothing is left, and the content becomes absent, not "". The other
    // fields are carried over unchanged.
    const auto cleaned = _sanitize_response(only_markup);
    EXPECT_FALSE(cleaned.content.has_value());
    EXPECT_TRUE(cleaned.tool_calls.empty());
    EXPECT_EQ(cleaned.finish_reason, "stop");
    EXPECT_EQ(cleaned.model, "m");
    EXPECT_EQ(cleaned.usage, only_markup.usage);

    LLMResponse mixed;
    mixed.content = "\n The answer is 4.<|im_end|>\n";
    EXPECT_EQ(_sanitize_response(mixed).content, "The answer is 4.");

    LLMResponse plain;
    plain.content = "  untouched  ";
    // Trimming happens only when markup was removed. Text without any comes back with its outer
    // blanks, whereas the answer above lost its line breaks together with the marker.
    EXPECT_EQ(_sanitize_response(plain).content, "  untouched  ");

    LLMResponse with_calls = mixed;
    with_calls.tool_calls.push_back(ToolCall{"a", "b", Json::object()});
    // A single call is enough to keep the text exactly as it was, end marker included.
    EXPECT_EQ(_sanitize_response(with_calls).content, mixed.content);
    EXPECT_FALSE(_sanitize_response(LLMResponse{}).content.has_value());
}

// Untrusted model text built to make the readers work hard: each call must come back promptly.
TEST(RawContentCalls, HostileTextsNeitherCrashNorHang) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // The sizes make repeated scanning visible. The first text has 50000 starts of 14 characters
    // each; reading from every start to the end would take about 17.5 billion steps. No time is
    // measured, so such a reader shows up as a very long run. The deep brackets test recursion,
    // and the last text holds invalid UTF-8, on which nlohmann throws both when parsing and, by
    // default, when dumping.
    const std::string texts[] = {
        repeat("{\"name\": \"a\", ", 50000),                                 // many starts, no closing brace
        repeat("{\"name\": \"a\", \"x\": ", 20000) + repeat("}", 20000),     // nested starts, each closed
        repeat("<tool_call>", 30000),
        repeat("<execute_skill><skill_name>a</skill_name><parameters>", 5000),
        repeat("<invoke name=\"a\">", 30000),
        "<invoke name=\"a\">" + repeat("<parameter name=\"a\">", 20000) + "</arg></invoke>",
        repeat("functions.a:1 {", 30000),
        "<tool_call>" + std::string(200000, '[') + "</tool_call>",
        "{\"name\": \"deep\", \"arguments\": " + std::string(100000, '{') + std::string(100000, '}') + "}",
        "{\"name\": \"bad\xff\xfe\", \"arguments\": {}}",
    };
    for (const auto& t : texts) {
        const auto calls = _parse_raw_content_tool_calls(t);
        EXPECT_LE(calls.size(), t.size());
        // The same text also takes the full route with a tool finish, so building and cleaning
        // must cope with it too, whatever they return.
        const auto r = _sanitize_response(_build_response_from_raw(reply(msg(t), "tool_calls"), "m"));
        (void)r;
    }
    // Calls nested in calls are each found (the outer one first).
    const auto nested = _parse_raw_content_tool_calls(repeat("{\"name\": \"a\", \"x\": ", 3) + "1" + repeat("}", 3));
    EXPECT_EQ(nested.size(), 3u);
}
