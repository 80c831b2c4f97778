// Execution-support utilities: environment whitelist, configuration env, path checks, platform
// forms, and the pip shim run against a real virtual environment's interpreter.
#include <gtest/gtest.h>

#include "builtin/tools/tool_security.h"
#include "middleware/utils/env_utils.h"
#include "middleware/utils/platform_utils.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/python_syntax.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Pins exact results of the helpers that prepare a skill's processes, from filtering the
// environment and checking paths to writing the pip shim. Most tests compare plain return values.
// The path tests work in a temporary home with real folders and a symbolic link, and the last one
// builds a virtual environment with python3 and runs the shim in it.
TEST(EnvWhitelist, KeepsOnlyListedNamesCaseSensitively) {
    // Near misses sit beside the listed names: "Path" is dropped while "PATH" stays, and "PIP"
    // lacks the underscore of "PIP_INDEX_URL". "SystemRoot" passes in both spellings.
    const EnvMap source = {{"PIP_INDEX_URL", "x"}, {"UV_CACHE_DIR", "c"}, {"TOVALIN_PACKAGED", "1"},
                           {"OPENAI_API_KEY", "secret"}, {"Path", "p"}, {"PATH", "/bin"},
                           {"SystemRoot", "r"}, {"SYSTEMROOT", "R"}, {"PIP", "no"}, {"HOMEX", "no"}};
    const EnvMap expected = {{"PIP_INDEX_URL", "x"}, {"UV_CACHE_DIR", "c"}, {"TOVALIN_PACKAGED", "1"},
                             {"PATH", "/bin"}, {"SystemRoot", "r"}, {"SYSTEMROOT", "R"}};
    EXPECT_EQ(filter_env_by_whitelist(source), expected);
    // Pins the size of the list, so adding or removing a pattern has to be matched here.
    EXPECT_EQ(ENV_WHITELIST_PATTERNS().size(), 35u);
    // A list passed in replaces the built-in patterns and does not add to them.
    EXPECT_EQ(filter_env_by_whitelist(source, std::vector<std::string>{"PATH"}), (EnvMap{{"PATH", "/bin"}}));
}

TEST(ConfigEnv, PythonTextFormsAndSkips) {
    // Names are upper-cased and scalars written as Python's str() would, so true becomes "True"
    // and 1e20 becomes "1e+20". Lists, maps and null give no variable.
    const json env = {{"pip_index_url", "http://127.0.0.1:1/simple"}, {"flag", true}, {"off", false}, {"n", 3},
                      {"f", 1.0}, {"big", 1e20}, {"list", json::array({1})}, {"map", json::object()}, {"none", nullptr}};
    const EnvMap expected = {{"PIP_INDEX_URL", "http://127.0.0.1:1/simple"}, {"FLAG", "True"}, {"OFF", "False"},
                             {"N", "3"}, {"F", "1.0"}, {"BIG", "1e+20"}};
    EXPECT_EQ(config_env_to_vars(env), expected);
    EXPECT_TRUE(config_env_to_vars(json::array({1})).empty());
    EXPECT_TRUE(get_config_env_vars().empty());  // the configuration is not loaded in this process
}

TEST(ValidatePathArg, ChecksInOrder) {
    EXPECT_EQ(validate_path_arg(3), "ERR: Path must be a string.");
    EXPECT_EQ(validate_path_arg("a\nb"), "ERR: Path must not contain newlines. Provide a valid file path, not file content.");
    // The blanks before "#" are ignored for this check.
    EXPECT_EQ(validate_path_arg("  # Title"), "ERR: Path looks like Markdown content. Provide a file path, not content.");
    EXPECT_EQ(validate_path_arg(std::string(4097, 'a')), "ERR: Path is too long. Provide a valid file path, not content.");
    // Exactly 4096 characters still pass. An empty answer means that the argument is accepted.
    EXPECT_EQ(validate_path_arg(std::string(4096, 'a')), std::nullopt);
    EXPECT_EQ(validate_path_arg("docs/readme.md"), std::nullopt);
}

class PathChecks : public test::TempHome {};

TEST_F(PathChecks, ContainmentByComponents) {
    fs::create_directories(home() / "abc" / "x");
    fs::create_directories(home() / "abc2");
    fs::create_symlink(home() / "abc2", home() / "abc" / "link");
    EXPECT_TRUE(is_path_within(home() / "abc", home() / "abc"));
    // The file does not exist yet, and containment must still be decided for it.
    EXPECT_TRUE(is_path_within(home() / "abc" / "x" / "new.txt", home() / "abc"));
    // "abc2" begins with the text "abc", so comparing whole components matters.
    EXPECT_FALSE(is_path_within(home() / "abc2", home() / "abc"));
    EXPECT_FALSE(is_path_within(home() / "abc" / ".." / "abc2", home() / "abc"));
    EXPECT_FALSE(is_path_within(home() / "abc" / "link" / "f", home() / "abc"));  // links are followed

    // "abc/x/.." resolves to "abc", so the two roots are one and the duplicate is dropped.
    EXPECT_EQ(build_allow_roots(home() / "abc", home() / "abc" / "x" / "..").size(), 1u);
    EXPECT_EQ(build_allow_roots(home() / "abc", home() / "abc2", {home() / "abc"}).size(), 2u);

    // Expected values use the canonical folder, as the temporary home may itself be reached
    // through a link.
    EXPECT_EQ(resolve_path("x/f.txt", home() / "abc"), fs::canonical(home() / "abc") / "x" / "f.txt");
    EXPECT_THROW(resolve_path("../abc2/f", home() / "abc"), PathAccessDenied);
    // The last argument switches the root check off, so the same path resolves without an
    // exception.
    EXPECT_NO_THROW(resolve_path("../abc2/f", home() / "abc", std::nullopt, std::nullopt, false));
    try {
        resolve_path("/etc/passwd", home() / "abc");
    } catch (const PathAccessDenied& e) {
        EXPECT_STREQ(e.what(), "Access denied: Path '/etc/passwd' is outside allowed roots.");
    }

    const fs::path work = fs::canonical(home() / "abc");
    // Never refuses: a path outside the root keeps only its last component, so "../../x/y.txt"
    // becomes "y.txt". A path inside keeps its folders. With no file name to keep, "/" becomes
    // "file", and null becomes Python's "None".
    EXPECT_EQ(coerce_path_to_root("/etc/passwd", work), work / "passwd");
    EXPECT_EQ(coerce_path_to_root("../../x/y.txt", work), work / "y.txt");
    EXPECT_EQ(coerce_path_to_root("  x/in.txt ", work), work / "x" / "in.txt");
    EXPECT_EQ(coerce_path_to_root("", work), work);
    EXPECT_EQ(coerce_path_to_root("/", work), work / "file");
    EXPECT_EQ(coerce_path_to_root(json(), work), work / "None");
}

// The platform is passed in, so both forms can be checked on one machine.
TEST(PlatformForms, VenvLayoutShimAndHints) {
    EXPECT_EQ(venv_python("/v", Platform::Linux), fs::path("/v/bin/python"));
    EXPECT_EQ(venv_python("/v", Platform::Windows), fs::path("/v/Scripts/python.exe"));
    EXPECT_EQ(pip_shim_path("/v", Platform::Windows), fs::path("/v/Scripts/pip.bat"));
    EXPECT_EQ(pip_shim_content("/v/bin/python", Platform::Linux), "#!/bin/sh\nexec \"/v/bin/python\" -m pip \"$@\"\n");
    EXPECT_EQ(pip_shim_content("C:/v/python.exe", Platform::Windows), "@echo off\n\"C:/v/python.exe\" -m pip %*\n");
    EXPECT_EQ(uv_install_hint(false).rfind("curl -LsSf ", 0), 0u);
    EXPECT_NE(uv_install_hint(false).find("| sh"), std::string::npos);
    EXPECT_EQ(uv_install_hint(true).rfind("powershell", 0), 0u);
    // The flag runs the other way round than in uv_install_hint: true gives the Unix form here and
    // the Windows form there.
    EXPECT_EQ(background_hint(true), "nohup ... &");
    EXPECT_EQ(background_hint(false), "start /b ...");
    EXPECT_EQ(script_extensions(std::nullopt), (std::vector<std::string>{".py", ".sh"}));
    // Entries are lower-cased and only .bat and .cmd are taken over, after .py. Without a list the
    // answer is .py and .sh.
    EXPECT_EQ(script_extensions(".COM;.EXE;.BAT;.CMD"), (std::vector<std::string>{".py", ".bat", ".cmd"}));
}

TEST(PythonSyntax, ParsesThroughTheInterpreter) {
    auto tree = parse_code("import os, sys\nfrom a.b import c\nprint('ü')\n");
    ASSERT_TRUE(tree);
    EXPECT_EQ((*tree)["_type"], "Module");
    EXPECT_EQ((*tree)["body"][0]["_type"], "Import");
    EXPECT_EQ((*tree)["body"][1]["module"], "a.b");
    EXPECT_FALSE(parse_code("def f(:\n"));
    EXPECT_FALSE(parse_code("x = '\0'"));
    // Empty source is a valid module, so it gives a tree and not a failure.
    EXPECT_TRUE(parse_code(""));
}

TEST_F(PathChecks, PipShimRunsTheEnvironmentsPip) {
    const fs::path venv = home() / "venv";
    // The environment gets no pip of its own but sees the system's packages, so "-m pip" finds the
    // pip installed there. The test therefore needs one on the machine.
    auto made = run_process_sync({.argv = {"python3", "-m", "venv", "--without-pip", "--system-site-packages", venv.string()},
                                  .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    test::write_file(pip_shim_path(venv), pip_shim_content(venv_python(venv)));
    // The shim is started directly as a program below, which fails without the execute bit.
    ASSERT_TRUE(chmod_executable(pip_shim_path(venv)));
    EXPECT_EQ(fs::status(pip_shim_path(venv)).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    auto r = run_process_sync({.argv = {pip_shim_path(venv).string(), "--version"}, .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("pip "), std::string::npos);
}

}  // namespace
}  // namespace tovalin::skill
