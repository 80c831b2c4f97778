// The search tool over a text and over a real folder tree, checked against GNU grep's match set.
#include "builtin/tools/grep_tool.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/run_async.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using test::write_file;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
}

std::multiset<std::string> split_set(const std::string& text) {
    std::multiset<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class GrepToolTest : public test::TempHome {
protected:
    void SetUp() override { root_ = home() / "tree"; }
    fs::path root_;
};

TEST(GrepText, SearchesLinesInMultiLineMode) {
    const std::string text = "alpha\nBeta\n  gamma  \nalphabet";
    EXPECT_EQ(grep("^alpha", ".", "*", text), "1: alpha\n4: alphabet");
    EXPECT_EQ(grep("a$", ".", "*", text, false), "alpha\nBeta");
    EXPECT_EQ(grep("error|Error", ".", "*", text), "No matches found for 'error|Error' in text");
    EXPECT_EQ(grep("x", ".", "*", std::string()), "No matches found for 'x' in text");
    EXPECT_EQ(grep("(?i)beta", ".", "*", text), "2: Beta");
}

TEST(GrepText, StopsAtFiftyMatches) {
    std::string text;
    for (int i = 1; i <= 80; ++i) text += "hit " + std::to_string(i) + "\n";
    const std::string out = grep("hit", ".", "*", text);
    EXPECT_EQ(split_set(out).size(), 51u);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "... (truncated at 50 matches)");
    EXPECT_NE(out.find("\n50: hit 50\n"), std::string::npos);
}

TEST(GrepText, InvalidAndHostilePatterns) {
    EXPECT_EQ(grep("(unclosed", ".", "*", "x").rfind("ERR: Invalid regex pattern: ", 0), 0u);
    EXPECT_EQ(grep("[z-a]", ".", "*", "x").rfind("ERR: Invalid regex pattern: ", 0), 0u);
    // Catastrophic backtracking ends as "no match" instead of hanging.
    const std::string evil(40, 'a');
    EXPECT_EQ(grep("^(a+)+$", ".", "*", evil + "!"), "No matches found for '^(a+)+$' in text");
}

TEST_F(GrepToolTest, FolderMatchesEqualGnuGrepOnTheSearchedFiles) {
    write_file(root_ / "a.py", "def process_data(x):\n    return x\n\n  def  other():\tpass\n");
    write_file(root_ / "sub" / "b.py", "# process_data is called here\nprocess_data(1)\r\nnothing\n");
    write_file(root_ / "sub" / "deep" / "c.txt", "Error: one\nerror: two\nfine\n");
    write_file(root_ / "sub" / "deep" / "d.md", "no hits\n");
    write_file(root_ / "uni.txt", "héllo wörld\nδ error\n");
    for (const std::string pattern : {"process_data", "error|Error", "^\\s+def", "w.rld", "wörld", "\\bdef\\b"}) {
        SCOPED_TRACE(pattern);
        const std::string ours = grep(pattern, root_.string());
        std::string gnu = run("cd '" + root_.string() + "' && LC_ALL=C.UTF-8 grep -rnP '" + pattern + "' . | sed 's|^\\./||'");
        // GNU grep prints "path:n:line"; we print "path:n: stripped line".
        std::multiset<std::string> expected;
        for (const auto& line : split_set(gnu)) {
            const auto c1 = line.find(':');
            const auto c2 = line.find(':', c1 + 1);
            std::string body = line.substr(c2 + 1);
            while (!body.empty() && (body.back() == '\r' || body.back() == ' ' || body.back() == '\t')) body.pop_back();
            body.erase(0, body.find_first_not_of(" \t"));
            expected.insert(line.substr(0, c2) + ": " + body);
        }
        EXPECT_EQ(split_set(ours), expected) << ours;
    }
}

TEST_F(GrepToolTest, SkipsHiddenIgnoredAndBinaryExtensions) {
    for (auto f : {".git/config", "node_modules/m.js", ".hidden/x.txt", "__pycache__/m.txt", "img.PNG", "a.zip",
                   ".dot.txt", "keep.txt"})
        write_file(root_ / f, "needle\n");
    EXPECT_EQ(grep("needle", root_.string()), "keep.txt:1: needle");
    EXPECT_EQ(grep("needle", root_.string(), "*.md"), "No matches found for 'needle' in " + root_.string());
    EXPECT_EQ(grep("needle", root_.string(), "k*.txt"), "keep.txt:1: needle");
    EXPECT_EQ(grep("needle", (root_ / "missing").string()),
              "No matches found for 'needle' in " + (root_ / "missing").string());
}

TEST_F(GrepToolTest, SkipsFilesOverTheSizeLimitWithANoteAndCutsLongLines) {
    write_file(root_ / "big.log", std::string(kGrepMaxFileBytes, 'n') + "\nneedle\n");
    write_file(root_ / "wide.txt", "needle " + std::string(5000, 'w') + "\n");
    const std::string out = grep("needle", root_.string());
    EXPECT_EQ(out.rfind("wide.txt:1: needle ", 0), 0u) << out.substr(0, 200);
    EXPECT_NE(out.find(" ... [line truncated]\nNote: skipped 1 file(s) larger than 10 MB: big.log"), std::string::npos)
        << out.substr(out.size() - 200);
    EXPECT_LT(out.size(), kGrepMaxLineChars + 200);
    // A folder outside the call's allowed folders is refused, not searched.
    EXPECT_EQ(grep("needle", root_.string(), "*", std::nullopt, true, {home() / "elsewhere"}).rfind("ERR: grep failed: ", 0), 0u);
}

TEST_F(GrepToolTest, StopsAtTheHundredthMatchOverFiles) {
    for (int f = 0; f < 3; ++f) {
        std::string text;
        for (int i = 0; i < 60; ++i) text += "needle\n";
        write_file(root_ / ("f" + std::to_string(f) + ".txt"), text);
    }
    const std::string out = grep("needle", root_.string());
    const auto lines = split_set(out);
    EXPECT_EQ(lines.size(), 101u);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "... (truncated at 100 matches)");
    EXPECT_EQ(out.find("f2.txt"), std::string::npos);  // the search ended before the third file
}

// A tree large enough to be searched by several threads answers exactly what one walk in name order
// gives: each folder's files, then its sub-folders, all in name order; the limit ends the answer at
// the 100th match in that order, and only files too large that come before it are named.
TEST_F(GrepToolTest, ATreeSearchedInParallelAnswersInWalkOrder) {
    std::vector<std::string> all;    // every match of "needle", in walk order
    std::vector<std::string> again;  // every match of "again"
    std::function<void(const fs::path&, const std::string&, int)> make = [&](const fs::path& dir, const std::string& rel,
                                                                            int depth) {
        for (int f = 0; f < 37; ++f) {
            char name[16];
            std::snprintf(name, sizeof name, "f%02d.txt", f);
            const std::string file = rel + name;
            write_file(dir / name, "head\nneedle " + file + "\n" + (f == 0 ? "needle again\n" : "tail\n"));
            all.push_back(file + ":2: needle " + file);
            if (f == 0) {
                all.push_back(file + ":3: needle again");
                again.push_back(file + ":3: needle again");
            }
        }
        if (depth == 2) return;
        for (int d = 0; d < 6; ++d) make(dir / ("d" + std::to_string(d)), rel + "d" + std::to_string(d) + "/", depth + 1);
    };
    make(root_, "", 0);
    auto joined = [](const std::vector<std::string>& lines, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count && i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
        return out;
    };
    // A pattern that matches in few files: every match, in order.
    ASSERT_EQ(again.size(), 43u);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(grep("again", root_.string()), joined(again, again.size()));
    // A pattern that matches everywhere: the first 100 in order, then the truncation line.
    const std::string limited = joined(all, 100) + "\n... (truncated at 100 matches)";
    for (int round = 0; round < 3; ++round) EXPECT_EQ(grep("needle", root_.string()), limited);

    // Files too large to search, one met before the 100th match and one after it (sparse, so nothing
    // large is written): only the first is named.
    for (const char* big : {"d0/big.log", "d5/big.log"}) {
        write_file(root_ / big, "x");
        fs::resize_file(root_ / big, kGrepMaxFileBytes + 1);
    }
    const std::string out = grep("needle", root_.string());
    EXPECT_NE(out.find("\nNote: skipped 1 file(s) larger than 10 MB: d0/big.log"), std::string::npos) << out.substr(out.size() - 300);
    EXPECT_EQ(out.find("d5/big.log"), std::string::npos);
    EXPECT_EQ(out.substr(0, out.find("\nNote:")), limited);
}

TEST_F(GrepToolTest, ReadsBinaryAndBadUtf8FilesWithoutFailing) {
    std::string binary("\x7f" "ELF\0\0\xff\xfe needle \x80\x81\n\0\0", 20);
    write_file(root_ / "prog.bin", binary);
    write_file(root_ / "latin1.txt", "caf\xe9 needle\n");
    const auto out = split_set(grep("needle", root_.string()));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out.count("latin1.txt:1: caf needle"), 1u);  // undecodable bytes are dropped
}

TEST_F(GrepToolTest, PatternsThatLookAcrossLinesStillMatchLineByLine) {
    write_file(root_ / "a.txt", "first\nsecond\n");
    // \A and $ are about each line; a pattern spanning lines never matches.
    EXPECT_EQ(grep("\\Asecond", root_.string()), "a.txt:2: second");
    EXPECT_EQ(grep("(?<!x)second$", root_.string()), "a.txt:2: second");
    EXPECT_EQ(grep("first\\nsecond", root_.string()), "No matches found for 'first\\nsecond' in " + root_.string());
    EXPECT_EQ(grep("t\\n", root_.string()), "a.txt:1: first");  // the line's own ending is part of it
    // A whole-file match that runs into the next line is no match of its line, and the search goes on
    // with the next line, which matches by itself.
    write_file(root_ / "a.txt", "ab\ncd\nfirst \nsecond\n");
    EXPECT_EQ(grep("b\\s*c|cd", root_.string()), "a.txt:2: cd");
    EXPECT_EQ(grep("\\s+second", root_.string()), "No matches found for '\\s+second' in " + root_.string());
}

TEST_F(GrepToolTest, DoesNotReadNamedPipes) {
    write_file(root_ / "a.txt", "needle\n");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(test::run_async(grep_tool("needle", root_.string())), "a.txt:1: needle");
}

}  // namespace
}  // namespace tovalin::skill
