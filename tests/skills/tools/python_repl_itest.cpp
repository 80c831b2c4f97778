// The Python tool: code extraction, the syntax check and import scan by the packaged helper (real
// python3), and real runs in a work folder.
#include "builtin/tools/python_repl_tool.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/run_async.h"
#include "support/temp_home.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::run_async;

// Pins how the code is cut out of a model-style answer: the language tag is optional and matches
// in any case, and blanks around the code are trimmed, so "\n  a = 2\n" gives "a = 2".
TEST(PythonCode, TheFirstFencedBlockIsTheCode) {
    EXPECT_EQ(extract_python_code("Here:\n```python\nprint(1)\n```\nand ```x```"), "print(1)");
    EXPECT_EQ(extract_python_code("```PYTHON\n  a = 2\n```"), "a = 2");
    EXPECT_EQ(extract_python_code("```\nb = 3\n```"), "b = 3");
    // Without a fence the whole text is the code, trimmed at both ends.
    EXPECT_EQ(extract_python_code("  print(2)  \n"), "print(2)");
    // A fence that never closes is no block, so the text comes back with its opening fence still
    // in it.
    EXPECT_EQ(extract_python_code("```python\nunclosed"), "```python\nunclosed");
}

// The first argument holds the named dependencies, the second the scanned imports. Import names
// become package names (cv2 to opencv-python, PIL to Pillow), and capitals sort before small
// letters, which puts Pillow first.
TEST(PythonCode, InstallListNormalisesAndSorts) {
    EXPECT_EQ(python_install_list({}, {"cv2", "PIL"}), (std::vector<std::string>{"Pillow", "opencv-python"}));
    // Duplicates are judged on the whole entry: "numpy" and "numpy==1.26" both stay, while sqlite3
    // drops out as a standard module.
    EXPECT_EQ(python_install_list({"numpy==1.26", "yaml"}, {"numpy", "sqlite3"}),
              (std::vector<std::string>{"PyYAML", "numpy", "numpy==1.26"}));
    EXPECT_TRUE(python_install_list({}, {}).empty());
    // A module of the standard library named as a dependency is nothing to install, in any spelling.
    EXPECT_EQ(python_install_list({"os", " json ", "OS", "sqlite3", "pathlib>=1.0", "requests"}, {}),
              (std::vector<std::string>{"requests"}));
}

// Imports inside a function or a try block are left out, as they may never be needed; so are the
// relative import and the standard modules os and json. What remains is cut to its top-level name
// (numpy.linalg to numpy) and keeps source order, unlike the sorted install list.
TEST(PythonCode, TheHelperScansTopLevelImportsOnly) {
    const auto inspection = run_async(inspect_python_code(
        "import os, numpy.linalg\nfrom cv2 import x\nfrom . import y\nimport PIL.Image as I\n"
        "def f():\n    import pandas\ntry:\n    import scipy\nexcept ImportError:\n    pass\nimport json\n"));
    EXPECT_TRUE(inspection.parses);
    EXPECT_EQ(inspection.imports, (std::vector<std::string>{"numpy", "cv2", "PIL"}));
}

TEST(PythonCode, SyntaxHintsNameTheirCause) {
    struct Case { std::string code; std::string hint; };
    const Case cases[] = {
        {"x = 1\nprint(“x”)", "SYNTAX ERROR at line 2: invalid character '“' (U+201C)\nSystem Hint: You used Chinese typographic quotes"},
        {"p = \"C:\\Users\\x\"", "SYNTAX ERROR at line 1: (unicode error) 'unicodeescape' codec can't decode bytes"},
        {"def f(:\n    pass", "SYNTAX ERROR at line 1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto inspection = run_async(inspect_python_code(c.code));
        // Stops here if the code parsed, since the hint below is built from the error's message
        // and line.
        ASSERT_FALSE(inspection.parses);
        const std::string hint = syntax_error_hint(c.code, inspection.message, inspection.lineno);
        // Compares only the start of the hint, because the rest comes from the wording of the
        // python3 in use.
        EXPECT_EQ(hint.rfind(c.hint, 0), 0u) << hint;
    }
    EXPECT_EQ(syntax_error_hint("a b", "invalid syntax", 1), "SYNTAX ERROR at line 1: invalid syntax. Please fix the syntax and try again.");
    // An invalid character that is not a typographic quote gets the general advice, not the quotes
    // hint.
    EXPECT_EQ(syntax_error_hint("x = 1", "invalid character '€' (U+20AC)", 1),
              "SYNTAX ERROR at line 1: invalid character '€' (U+20AC). Please fix the syntax and try again.");
    // With no line number the hint is still built, and a unicode error suggests a raw string for
    // the path.
    EXPECT_NE(syntax_error_hint("", "(unicode error) x", std::nullopt).find("r\"C:\\\\path\""), std::string::npos);
}

class PythonReplTest : public test_support::SandboxHome {
protected:
    // Runs in the same "run" folder each time, so calls within one test share its files, and
    // passes no dependency list. A bad answer is reported with EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    ordered_json run(std::string code, std::map<std::string, std::string> env = {},
                     std::optional<std::string> artifact = std::nullopt) {
        const std::string answer = run_async(python_repl_tool(std::move(code), std::nullopt, "", (home() / "run").string(),
                                                              std::move(artifact), std::move(env)));
        auto parsed = utils::json_parse(answer);
        EXPECT_TRUE(parsed) << answer;
        return parsed.value_or(ordered_json());
    }
};

TEST_F(PythonReplTest, ASyntaxErrorRunsNothing) {
    const auto answer = run("print(“x”)\nopen('made', 'w')");
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error_type"], "syntax_error");
    EXPECT_EQ(answer["skill_name"], "python_repl");
    EXPECT_EQ(answer["error_detail"]["hint"], answer["error"]);
    EXPECT_EQ(answer["artifacts"], ordered_json::array());
    // The missing runner script shows that the call ended at the syntax check, before anything was
    // prepared to run.
    EXPECT_FALSE(fs::exists(home() / "run" / "__runner__.py"));
}

TEST_F(PythonReplTest, RunsTheFencedCodeWithTheCallsArtifactPath) {
    // Of the two variables handed in, only the artifact path reaches the code; WORKSPACE_ROOT
    // prints as None.
    const auto answer = run("```python\nimport os\nprint(os.environ.get('PRIMARY_ARTIFACT_PATH'), os.environ.get('WORKSPACE_ROOT'))\n```",
                            {{"PRIMARY_ARTIFACT_PATH", "/r/report.pdf"}, {"WORKSPACE_ROOT", "/r"}});
    EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["result"], "/r/report.pdf None");
    EXPECT_EQ(answer["skill_name"], "python_repl");
    // An explicit artifact argument wins over the same variable in the environment: /b, not /a.
    const auto chosen = run("import os\nprint(os.environ['PRIMARY_ARTIFACT_PATH'])", {{"PRIMARY_ARTIFACT_PATH", "/a"}}, "/b");
    EXPECT_EQ(chosen["result"], "/b");
    const auto failed = run("raise SystemExit(3)");
    EXPECT_EQ(failed["success"], false);
}

TEST_F(PythonReplTest, ImportedPackagesAreInstalledFirstAndTheStandardLibraryNever) {
    run("import json, os\nprint(1)");
    // The log only grows, so this copy serves both as the first run's record and as the mark where
    // the second run's entries begin.
    const std::string before = uv_log();
    // Only the sandbox's own "pip" install: nothing for the standard library.
    for (std::size_t at = before.find("pip install"); at != std::string::npos; at = before.find("pip install", at + 1))
        EXPECT_EQ(before.substr(before.find('\n', at) - 4, 4), " pip") << before;
    // The fake uv installs nothing, so these imports may fail; only the log is checked, not the
    // answer.
    run("import cv2\nfrom PIL import Image\nprint(2)");
    const std::string log = uv_log();
    // Searching from the old length ignores the first run. The closing newline shows that the
    // sorted pair ends the command.
    EXPECT_NE(log.find("Pillow opencv-python\n", before.size()), std::string::npos) << log;
}

TEST_F(PythonReplTest, AStandardLibraryModuleInDepsIsLeftOutWithANote) {
    const std::string before = uv_log();
    // Calls the tool directly because run() has no way to pass dependencies.
    const std::string answer = run_async(python_repl_tool("import os\nprint(os.sep)", std::vector<std::string>{"os", "json"}, "",
                                                          (home() / "run").string(), std::nullopt, {}));
    const auto parsed = utils::json_parse(answer).value_or(ordered_json());
    EXPECT_EQ(parsed["success"], true) << answer;
    EXPECT_EQ(parsed["result"], "/");
    // One note for each left-out name, in the order the names were given.
    EXPECT_EQ(parsed["notes"], (ordered_json{"'os' is part of Python's standard library: nothing to install",
                                             "'json' is part of Python's standard library: nothing to install"}));
    const std::string log = uv_log().substr(before.size());
    // The leading space looks for "os" at the start of an argument, not inside another word.
    EXPECT_EQ(log.find(" os"), std::string::npos) << log;
}

TEST_F(PythonReplTest, TheCallsOwnModulesAreImportedNotFetched) {
    // Both kinds of local module must exist in the work folder before the call: a single file and
    // a package folder.
    fs::create_directories(home() / "run" / "mypkg");
    std::ofstream(home() / "run" / "helper.py") << "X = 41\n";
    std::ofstream(home() / "run" / "mypkg" / "__init__.py") << "Y = 1\n";
    const std::string before = uv_log();
    const auto answer = run("import helper, mypkg\nprint(helper.X + mypkg.Y)");
    EXPECT_EQ(answer["success"], true) << answer.dump();
    // 41 from the file plus 1 from the package proves that both were really imported.
    EXPECT_EQ(answer["result"], "42");
    const std::string log = uv_log().substr(before.size());
    EXPECT_EQ(log.find("helper"), std::string::npos) << log;
    EXPECT_EQ(log.find("mypkg"), std::string::npos) << log;
}

TEST_F(PythonReplTest, WithoutAWorkFolderNothingRuns) {
    // The work folder is left to its default here, and the call is turned down as bad input
    // instead of falling back to some other folder.
    const std::string answer = run_async(python_repl_tool("print(1)"));
    const auto parsed = utils::json_parse(answer);
    // Must stop the test on failure, as the next lines dereference the parsed value.
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["success"], false);
    EXPECT_EQ((*parsed)["error_type"], "input_invalid");
}

}  // namespace
}  // namespace tovalin::skill
