// Shell-word splitting and quoting, checked against python3's shlex on awkward inputs.
#include "core/utils/shlex.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

const std::vector<std::string> kInputs = {
    "", "   ", "ls -la", "python3 scripts/run.py --in 'a b.txt'", "echo \"a \\\"q\\\" b\"", "echo 'it'\"'\"'s'",
    "a\\ b c", "x=\"$HOME\"/y", "echo \"\\$x \\\\ \\n\"", "''", "\"\"", "a''b", "cmd && ls; pwd || true",
    "tab\tsep\nnew", "echo \\'", "é 'ü ñ'", "a#b # comment", "--input '{\"k\": 1}'", "echo \"a'b\"", "x\\\\y",
};

std::string python_oracle(const std::filesystem::path& script, const std::filesystem::path& input) {
    std::string out;
    FILE* pipe = ::popen(("python3 '" + script.string() + "' < '" + input.string() + "'").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
}

class ShlexTest : public test::TempHome {};

TEST_F(ShlexTest, SplitAndQuoteAgreeWithPython) {
    const auto script = home() / "oracle.py";
    test::write_file(script, R"(import json, shlex, sys
out = []
for s in json.load(sys.stdin):
    try:
        words = shlex.split(s)
    except ValueError as e:
        words = "error: " + str(e)
    out.append({"split": words, "quote": shlex.quote(s)})
print(json.dumps(out))
)");
    std::vector<std::string> inputs = kInputs;
    for (auto bad : {"echo 'open", "echo \"open", "trailing\\"}) inputs.push_back(bad);
    test::write_file(home() / "in.json", nlohmann::json(inputs).dump());
    const auto expected = nlohmann::json::parse(python_oracle(script, home() / "in.json"));
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        nlohmann::json ours;
        try {
            ours = shlex_split(inputs[i]);
        } catch (const ShlexError& e) {
            ours = std::string("error: ") + e.what();
        }
        EXPECT_EQ(ours, expected[i]["split"]);
        EXPECT_EQ(shlex_quote(inputs[i]), expected[i]["quote"].get<std::string>());
        // A quoted word always splits back to itself.
        EXPECT_EQ(shlex_split(shlex_quote(inputs[i])), std::vector<std::string>{inputs[i]});
    }
}

}  // namespace
}  // namespace tovalin::skill
