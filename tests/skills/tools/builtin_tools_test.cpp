// The registry: schemas in offer order, lookups, and running a tool by name with a model's arguments.
#include "builtin/tools/builtin_tools.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/shared/tools_facade.h"
#include "support/run_async.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::run_async;

// The vector comparison pins the order as well as the set, so adding, dropping or moving a tool
// fails here until the list and the count below are updated.
TEST(BuiltinToolSchemas, NineToolsInOfferOrderWithTheirExactTexts) {
    const auto& schemas = builtin_tool_schemas();
    std::vector<std::string> names;
    for (const auto& s : schemas) {
        EXPECT_EQ(s["type"], "function");
        names.push_back(s["function"]["name"]);
        EXPECT_TRUE(is_builtin_tool(names.back()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"list_dir", "read_file", "grep", "fetch_webpage", "search_web",
                                               "file_create", "edit_file_by_lines", "bash", "python_repl"}));
    // The registry is counted apart from the schemas, so a tool registered but never offered would
    // show up here.
    EXPECT_EQ(builtin_tool_registry().size(), 9u);
    // The lookup gives the parameters object itself, with "properties" and "required" at its top,
    // not the type/function wrapper seen in the loop.
    const auto grep = *get_tool_schema("grep");
    EXPECT_EQ(grep["properties"]["pattern"]["description"],
              "The Python regex pattern to search for (e.g., \"def process_data\", \"error|Error\").");
    EXPECT_EQ(grep["required"], ordered_json::array({"pattern"}));
    EXPECT_EQ((*get_tool_schema("search_web"))["properties"]["search_depth"]["description"],
              "Search depth: ultra-fast | fast | basic | advanced.");
    // The schema demands skill_name, yet execute_tool refuses it as an unexpected keyword in the
    // test below, so a caller has to take it out before running the tool.
    EXPECT_EQ((*get_tool_schema("python_repl"))["required"], ordered_json::array({"code", "skill_name"}));
    EXPECT_EQ((*get_tool_schema("edit_file_by_lines"))["required"].size(), 4u);
    // A tool with no required arguments still carries an empty list; a missing key would read as
    // null, which does not equal [].
    EXPECT_EQ((*get_tool_schema("list_dir"))["required"], ordered_json::array());
    EXPECT_FALSE(get_tool_schema("update_scratchpad"));
    EXPECT_FALSE(is_builtin_tool("write_file"));
}

TEST(BuiltinToolSchemas, SummaryHasOneLinePerToolUpToTheFirstFullStop) {
    const std::string summary = get_tools_summary();
    EXPECT_EQ(summary.substr(0, summary.find('\n')),
              "- `list_dir` — List the contents of a directory as a tree");
    // The leading line break proves that the entry starts a line of its own.
    EXPECT_NE(summary.find("\n- `python_repl` — Execute Python code using the UV sandbox"), std::string::npos);
    // Nine lines joined by eight breaks: the summary has none at its end.
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 8);
}

class BuiltinToolsTest : public test::TempHome {};

// Bad arguments end in two ways. A value of the wrong type comes back as an "ERR:" answer, while
// arguments that do not fit the tool's parameter list throw ToolArgumentError.
TEST_F(BuiltinToolsTest, RunsToolsByNameAndAnswersBadArgumentsAsTheirFunctionsWould) {
    const fs::path file = home() / "a.txt";
    test::write_file(file, "one\ntwo\n");
    // With end_line left out the read runs to the last line, and the extra "description" is
    // accepted without changing the answer.
    EXPECT_EQ(run_async(execute_tool("read_file", {{"path", file.string()}, {"start_line", 2}, {"description", "why"}})),
              "--- File: " + file.string() + " (Lines 2 to 2 of 2) ---\n    2 | two");
    EXPECT_EQ(run_async(execute_tool("nope", ordered_json::object())), "ERR: unknown builtin tool 'nope'");
    struct Case { const char* tool; ordered_json args; std::string expected; };
    // A bad path has one fixed message without the tool's name; the other rows name the parameter
    // and the Python type received, so an object is "dict" and an array "list".
    const Case answered[] = {
        {"read_file", {{"path", 42}}, "ERR: Path must be a string."},
        {"list_dir", {{"path", nullptr}}, "ERR: Path must be a string."},
        {"read_file", {{"path", file.string()}, {"start_line", "ten"}}, "ERR: read_file failed: start_line must be an integer, not str"},
        {"file_create", {{"path", (home() / "b").string()}, {"content", ordered_json::array()}}, "ERR: file_create failed: content must be a string, not list"},
        {"grep", {{"pattern", 5}}, "ERR: grep failed: pattern must be a string, not int"},
        {"bash", {{"command", ordered_json::object()}}, "ERR: bash execution failed: command must be a string, not dict"},
        {"python_repl", {{"code", "x"}, {"deps", "numpy"}}, "ERR: python_repl failed: deps must be a list, not str"},
    };
    for (const auto& c : answered) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(run_async(execute_tool(c.tool, c.args)), c.expected);
    }
    struct Refused { const char* tool; ordered_json args; std::string message; };
    // The wording follows Python's own call errors: one missing name is singular, several are
    // joined with commas and "and", and arguments that are no object are refused before any name
    // is looked at.
    const Refused refused[] = {
        {"read_file", ordered_json::object(), "read_file_tool() missing 1 required positional argument: 'path'"},
        {"edit_file_by_lines", {{"path", "x"}}, "edit_file_by_lines_tool() missing 3 required positional arguments: 'start_line', 'end_line', and 'new_content'"},
        {"python_repl", {{"code", "1"}, {"skill_name", "s"}}, "python_repl_tool() got an unexpected keyword argument 'skill_name'"},
        {"list_dir", ordered_json::array(), "list_dir_tool() argument after ** must be a mapping, not list"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.dump());
        try {
            run_async(execute_tool(c.tool, c.args));
            // Reached only when the call returns normally, which would otherwise let the row pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ToolArgumentError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(BuiltinToolsTest, FlagsAndNumbersReadAsTheFunctionsReadThem) {
    const fs::path file = home() / "f.txt";
    // The file must exist beforehand: only then does "Overwrote" prove that 1 was read as true.
    test::write_file(file, "x");
    // A flag takes any value's truth; a whole float is a line number.
    EXPECT_EQ(run_async(execute_tool("file_create", {{"path", file.string()}, {"content", "y"}, {"overwrite", 1}})),
              "SUCCESS: Overwrote file " + file.string());
    EXPECT_EQ(run_async(execute_tool("read_file", {{"path", file.string()}, {"start_line", 1.0}, {"end_line", true}})),
              "--- File: " + file.string() + " (Lines 1 to 1 of 1) ---\n    1 | y");
    EXPECT_EQ(run_async(execute_tool("grep", {{"pattern", "y"}, {"text", "y\nz"}, {"show_line_numbers", false}})), "y");
    // A null text counts as not given, so grep searches the folder instead and names it in its
    // answer.
    EXPECT_EQ(run_async(execute_tool("grep", {{"pattern", "q"}, {"text", nullptr}, {"dir_path", home().string()}})),
              "No matches found for 'q' in " + home().string());
}

}  // namespace
}  // namespace tovalin::skill
