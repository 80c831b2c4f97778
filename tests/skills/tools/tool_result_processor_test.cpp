// Reading tool answers: state, classification rules in their order, structured failures, the HTTP
// retry of shell commands and the log summary.
#include "core/skill/tool_result_processor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_async.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
using test::run_async;

// Rules are tried in order and the first match names the reason. Text that parses to an object
// with a boolean success gets a python_repl reason, while the same object passed as JSON gets a
// plain structured one. A success of "no" is not a boolean, so that text falls through to the
// prefix rules and ends as unknown.
TEST(ToolResultState, FollowsTheFirstRuleThatApplies) {
    // The output is a JSON value, so one table can hold null, plain strings, objects and arrays. A
    // string that contains braces stays a string here, and parsing it is left to the code under
    // test.
    struct Case { ordered_json output; const char* state; const char* reason; };
    const Case cases[] = {
        {"  {\"success\": false, \"error\": \"x\"}", "failed", "python_repl_structured_failure"},
        {"{\"success\": true}", "succeeded", "python_repl_structured_success"},
        {"{\"success\": \"no\"}", "unknown", "transport_unknown"},  // not a boolean: plain text rules
        {ordered_json{{"success", false}}, "failed", "structured_failure"},
        {ordered_json{{"success", true}, {"error", "ignored"}}, "succeeded", "structured_success"},
        {"", "unknown", "empty_output"},
        {nullptr, "unknown", "empty_output"},
        {"  \n", "unknown", "empty_output"},
        {"ERR: File not found: a", "failed", "explicit_error_prefix"},
        {"  error: bad", "failed", "explicit_error_prefix"},
        {"EXIT CODE: execution_error\nSTDOUT:\n", "failed", "explicit_exit_code"},
        {"STDOUT:\nhello", "succeeded", "explicit_transport_success"},
        {"SUCCESS: (No output)", "succeeded", "explicit_transport_success"},
        {"INFO: File 'a' is large", "unknown", "transport_unknown"},
        {"No matches found for 'x' in .", "unknown", "transport_unknown"},
        {ordered_json{{"error", "ERR: nested"}}, "failed", "explicit_error_prefix"},
        {ordered_json::array({"ERR: first", "second"}), "failed", "explicit_error_prefix"},
    };
    for (const auto& c : cases) {
        // The loop shares its assertions among all cases, so the trace is what tells a failing row
        // apart.
        SCOPED_TRACE(c.output.dump());
        const auto s = ToolResultProcessor::assess_execution_state(c.output);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.reason, c.reason);
    }
}

// Several texts could fit more than one rule, so the expected rule number pins the order as well
// as the result. For example, "file not found" must stop at rule 3 and not reach the
// missing-resource rule 5. In this table only rules 1 and 7, timeout and unavailable service, are
// retryable.
TEST(ToolResultClassify, RulesApplyInTheirOrder) {
    struct Case { const char* output; ErrorType type; const char* category; int rule; bool retryable; };
    const Case cases[] = {
        {"EXIT CODE: timeout\nSTDOUT:\n\nSTDERR:\nCommand timed out after 300s", ErrorType::TIMEOUT, "timeout", 1, true},
        {"ERR: Permission denied: '/x'", ErrorType::PERMISSION_DENIED, "permission", 2, false},
        {"ERR: ModuleNotFoundError: module not found", ErrorType::TOOL_NOT_FOUND, "tool_not_found", 3, false},
        {"ERR: [Errno 2] No such file or directory: 'a'", ErrorType::TOOL_NOT_FOUND, "tool_not_found", 3, false},
        {"ERR: read_file failed: file not found", ErrorType::TOOL_NOT_FOUND, "tool_not_found", 3, false},
        {"ERR: ImportError: cannot import name 'x'", ErrorType::DEPENDENCY_ERROR, "dependency", 4, false},
        {"ERR: the folder does not exist", ErrorType::RESOURCE_MISSING, "resource_missing", 5, false},
        {"ERR: error: unrecognized argument --x", ErrorType::INPUT_INVALID, "input_invalid", 6, false},
        {"ERR: Expecting value: line 1 column 1", ErrorType::INPUT_INVALID, "input_invalid", 6, false},
        {"ERR: tavily_search failed: 503 Server Error", ErrorType::UNAVAILABLE, "service_unavailable", 7, true},
        {"ERR: curl: (6) Could not resolve: dns failure", ErrorType::UNAVAILABLE, "service_unavailable", 7, true},
        {"ERR: Missing TAVILY_API_KEY in config env.", ErrorType::ENVIRONMENT_ERROR, "environment", 8, false},
        {"ERR: KeyError: 'HOME'", ErrorType::ENVIRONMENT_ERROR, "environment", 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto e = ToolResultProcessor::classify("bash", c.output);
        // The result is dereferenced right below, so an empty one has to end the test here.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->detail["category"], c.category);
        EXPECT_EQ(e->detail["matched_rule"], c.rule);
        EXPECT_EQ(e->detail["retryable"], c.retryable);
        EXPECT_EQ(e->detail["tool"], "bash");
    }
}

TEST(ToolResultClassify, MessageLosesTheErrPrefixAndUnmatchedTextsAreExecutionErrors) {
    // Both blanks after the prefix and the one at the end must go, which leaves "something odd
    // happened" as message and excerpt.
    const auto e = ToolResultProcessor::classify("read_file", "ERR:  something odd happened ");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, ErrorType::EXECUTION_ERROR);
    // Comparing the whole object also proves that no matched_rule key is present when no rule
    // fits. Equality of ordered JSON depends on key order, so reordering the keys in the processor
    // breaks this check.
    EXPECT_EQ(e->detail, (ordered_json{{"tool", "read_file"}, {"category", "execution"}, {"message", "something odd happened"},
                                       {"hint", "Inspect tool output and adjust command/arguments."},
                                       {"retryable", false}, {"raw_excerpt", "something odd happened"}}));
    // An exit code header with no more specific text keeps the general error type but gets its own
    // category and hint.
    const auto exit = ToolResultProcessor::classify("bash", "EXIT CODE: execution_error\nSTDOUT:\n\nSTDERR:\nCommand failed with code 2");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->type, ErrorType::EXECUTION_ERROR);
    EXPECT_EQ(exit->detail["category"], "exit_code");
    EXPECT_EQ(exit->detail["hint"], "Inspect command output and exit code details.");
    EXPECT_FALSE(ToolResultProcessor::classify("bash", ""));
    // The excerpt is cut to 500 characters after the prefix is removed. Cutting first would leave
    // only 495 letters, since "ERR: " takes five. No ellipsis is added, unlike in summaries.
    const std::string long_text = "ERR: " + std::string(800, 'q');
    EXPECT_EQ(ToolResultProcessor::classify("bash", long_text)->detail["raw_excerpt"], std::string(500, 'q'));
}

// The category is the lower-cased error_type, so "TIMEOUT" becomes "timeout". Names such as
// syntax_error keep their own category but share the general execution type.
TEST(ToolResultClassify, StructuredFailuresMapSixTypesAndKeepTheirDetail) {
    struct Case { const char* error_type; ErrorType type; const char* category; };
    const Case cases[] = {
        {"dependency_error", ErrorType::DEPENDENCY_ERROR, "dependency_error"},
        {"TIMEOUT", ErrorType::TIMEOUT, "timeout"},
        {"unavailable", ErrorType::UNAVAILABLE, "unavailable"},
        {"syntax_error", ErrorType::EXECUTION_ERROR, "syntax_error"},
        {"internal_error", ErrorType::EXECUTION_ERROR, "internal_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_type);
        // With error_detail null, the category has to come from error_type and the hint from the
        // default. The padded error text checks trimming.
        const ordered_json payload = {{"success", false}, {"result", nullptr}, {"error", " boom "},
                                      {"error_type", c.error_type}, {"error_detail", nullptr}, {"artifacts", ordered_json::array()},
                                      {"skill_name", "python_repl"}};
        // The payload goes in as text, so classification has to parse it first. The later case
        // passes the object directly, which covers the other way in.
        const auto e = ToolResultProcessor::classify("python_repl", payload.dump());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->detail["category"], c.category);
        EXPECT_EQ(e->detail["message"], "boom");
        EXPECT_EQ(e->detail["tool"], "python_repl");
        EXPECT_EQ(e->detail["hint"], "Inspect tool error and retry with corrected arguments/dependencies.");
        // The original payload is kept whole, so its error is still " boom " with the blanks that
        // the message lost.
        EXPECT_EQ(e->detail["structured_error"], payload);
    }
    // There is no error_type and the error is null, so the message falls back to the result, and
    // category, hint and retryable are taken from error_detail.
    const ordered_json with_detail = {{"success", false}, {"result", "partial output"}, {"error", nullptr},
                                      {"error_detail", {{"category", "path"}, {"hint", "Pass work_dir."}, {"retryable", true}}}};
    const auto e = ToolResultProcessor::classify("python_repl", with_detail);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, ErrorType::EXECUTION_ERROR);
    EXPECT_EQ(e->detail["category"], "path");
    EXPECT_EQ(e->detail["message"], "partial output");
    EXPECT_EQ(e->detail["hint"], "Pass work_dir.");
    EXPECT_EQ(e->detail["retryable"], true);
}

TEST(ToolResultSummary, CutsAndNamesSearches) {
    EXPECT_EQ(ToolResultProcessor::summarize("bash", "  STDOUT:\nok  "), "STDOUT:\nok");
    // The limit counts the text before the dots, so 250 characters become 200 plus three.
    EXPECT_EQ(ToolResultProcessor::summarize("bash", std::string(250, 'x')), std::string(200, 'x') + "...");
    EXPECT_EQ(ToolResultProcessor::summarize("bash", ""), "[no output]");
    // A search result object is summed up by the length of its results array, here 3. Null gives
    // the same phrase without a count, and a text answer is passed through as it is.
    EXPECT_EQ(ToolResultProcessor::summarize("search_web", ordered_json{{"results", {1, 2, 3}}}), "[搜索完成，返回 3 条结果]");
    EXPECT_EQ(ToolResultProcessor::summarize("search_web", nullptr), "[搜索完成]");
    EXPECT_EQ(ToolResultProcessor::summarize("search_web", "### Search Results for: q"), "### Search Results for: q");
}

// Stands in for the real tool call, noting the arguments of each call and giving a fixed answer.
struct RecordingRunner {
    std::vector<ordered_json> calls;
    ordered_json answer = "STDOUT:\nfine";
    ToolResultProcessor::Runner runner() {
        // The coroutine reads this through the lambda's own capture, so both the recorder and the
        // returned callable must live until the awaitable has finished.
        return [this](std::string, ordered_json args) -> asio::awaitable<ordered_json> {
            calls.push_back(args);
            co_return answer;
        };
    }
};

TEST(ToolResultProcess, RetriesAShellCommandOnceAfterAnHttpClientError) {
    RecordingRunner runner;
    const ordered_json args = {{"command", "curl http://x"}, {"work_dir", "/w"}};
    const std::string failed = "EXIT CODE: execution_error\nSTDOUT:\n\nSTDERR:\nHTTP Error 404: Client Error";
    auto [final_output, out] = run_async(ToolResultProcessor{}.process("bash", failed, args, runner.runner()));
    // Stops before calls[0] is read if no retry took place.
    ASSERT_EQ(runner.calls.size(), 1u);
    // The marker goes in front of the command and the other arguments stay unchanged.
    EXPECT_EQ(runner.calls[0], (ordered_json{{"command", "__http_retry__=1 curl http://x"}, {"work_dir", "/w"}}));
    EXPECT_EQ(final_output, "STDOUT:\nfine");
    EXPECT_FALSE(out.classified_error);
    // State and reason describe the retried answer, not the first failure: "STDOUT:" makes it an
    // explicit success, so neither a warning nor an error remains.
    EXPECT_EQ(out.decision_basis, (ordered_json{{"tool", "bash"}, {"retry_performed", true}, {"warning", nullptr},
                                                {"state", "succeeded"}, {"state_reason", "explicit_transport_success"},
                                                {"classified_error", nullptr}}));
}

// Two commands that must not be retried: the first already carries the marker, which prevents a
// second retry, and the second runs a script instead of curl.
TEST(ToolResultProcess, AnHttpErrorWithoutRetryOnlyWarns) {
    RecordingRunner runner;
    // Lower case and no status number, so the match on the HTTP error must depend on neither.
    const std::string failed = "EXIT CODE: execution_error\nSTDERR:\nhttp error ... client error";
    for (const ordered_json& args : {ordered_json{{"command", "__http_retry__=1 curl http://x"}},
                                     ordered_json{{"command", "python fetch.py"}}}) {
        auto [final_output, out] = run_async(ToolResultProcessor{}.process("bash", failed, args, runner.runner()));
        EXPECT_EQ(final_output, failed);
        EXPECT_EQ(out.warning, std::string(ToolResultProcessor::kHttpWarning));
        EXPECT_FALSE(out.classified_error);  // the warning keeps the call from counting as an error
        EXPECT_EQ(out.decision_basis["state"], "failed");
    }
    // The recorder is shared by both passes, so this one check covers both commands.
    EXPECT_TRUE(runner.calls.empty());
}

// The first text is failed by its prefix and then meets the missing-resource rule; the decision
// basis stores just that category, not the whole error. A search without matches is unknown rather
// than failed, so it is never classified.
TEST(ToolResultProcess, ClassifiesOnlyFailedStates) {
    RecordingRunner runner;
    auto [a, failed] = run_async(ToolResultProcessor{}.process("read_file", "ERR: x does not exist", {}, runner.runner()));
    ASSERT_TRUE(failed.classified_error);
    EXPECT_EQ(failed.decision_basis["classified_error"], "resource_missing");
    auto [b, unknown] = run_async(ToolResultProcessor{}.process("grep", "No matches found for 'x' in .", {}, runner.runner()));
    EXPECT_FALSE(unknown.classified_error);
    EXPECT_EQ(unknown.decision_basis["state"], "unknown");
}

}  // namespace
}  // namespace tovalin::skill
