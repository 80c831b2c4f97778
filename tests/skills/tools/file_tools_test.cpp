// The four file tools against real files in a temporary folder.
#include "builtin/tools/file_tools.h"
#include "builtin/tools/tool_worker_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin/tools/file_text.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
std::string slurp(const fs::path& path) { return test::read_file(path); }
using test::write_file;

class FileToolsTest : public test::TempHome {
protected:
    void SetUp() override {
        dir_ = home() / "work";
        fs::create_directories(dir_);
    }
    std::string p(const std::string& name) const { return (dir_ / name).string(); }
    std::string run(const std::string& cmd) const {
        std::string out;
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (!pipe) return out;
        std::array<char, 4096> buf{};
        while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
        ::pclose(pipe);
        return out;
    }
    fs::path dir_;
};

std::string lines_text(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// ---- list_dir ---------------------------------------------------------------------------------------

TEST_F(FileToolsTest, ListDirDrawsTheSameTreeAsTheTreeCommand) {
    // Names chosen so that case-insensitive and byte order agree (tree's sort differs on mixed case).
    for (auto f : {"b.txt", "a.txt", "src/main.py", "src/util/x.py", "docs/readme.md", "empty/.keep", ".env"})
        write_file(dir_ / f, "x");
    const std::string ours = list_dir(dir_.string());
    std::string theirs = run("cd '" + dir_.string() + "' && tree -a -L 2 --dirsfirst --noreport --charset=UTF-8 .");
    ASSERT_FALSE(theirs.empty()) << "the tree command is missing";
    // tree prints "." for the root and one trailing line break; we print our own header.
    theirs = theirs.substr(theirs.find('\n') + 1);
    // tree indents with no-break spaces where we write plain blanks.
    for (std::size_t at; (at = theirs.find("\xC2\xA0")) != std::string::npos;) theirs.replace(at, 2, " ");
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    // tree shows folders without the trailing "/"; ours marks them.
    std::string ours_body = ours.substr(ours.find('\n') + 1);
    std::string unslashed;
    for (std::size_t i = 0; i < ours_body.size(); ++i)
        if (!(ours_body[i] == '/' && (i + 1 == ours_body.size() || ours_body[i + 1] == '\n'))) unslashed += ours_body[i];
    EXPECT_EQ(unslashed, theirs);
    EXPECT_EQ(ours.substr(0, ours.find('\n')), "Directory Tree for: " + dir_.string());
    EXPECT_NE(ours.find("├── docs/\n"), std::string::npos);
    EXPECT_EQ(ours.find("x.py"), std::string::npos) << ours;  // depth 3 is not shown
}

TEST_F(FileToolsTest, ListDirHidesIgnoredNamesButShowsOtherDotFiles) {
    for (auto f : {".git/HEAD", "node_modules/m.js", "._x", ".DS_Store", "__pycache__/a.pyc", ".env", "keep.txt"})
        write_file(dir_ / f, "x");
    const std::string out = list_dir(dir_.string(), 1);
    EXPECT_EQ(out, "Directory Tree for: " + dir_.string() + "\n├── .env\n└── keep.txt");
}

TEST_F(FileToolsTest, ListDirErrorsAndDepth) {
    EXPECT_EQ(list_dir(p("missing")), "ERR: Directory not found: " + p("missing"));
    write_file(dir_ / "f.txt", "x");
    EXPECT_EQ(list_dir(p("f.txt")), "ERR: Directory not found: " + p("f.txt"));
    EXPECT_EQ(list_dir("line\nbreak"), "ERR: Path must not contain newlines. Provide a valid file path, not file content.");
    EXPECT_EQ(list_dir(dir_.string(), 0), "Directory Tree for: " + dir_.string());
    // A path with a NUL byte must not be cut short to the folder before it.
    EXPECT_EQ(list_dir(dir_.string() + std::string("\0/x", 3)).rfind("ERR: Directory not found", 0), 0u);
}

TEST_F(FileToolsTest, ListDirMarksAFolderItCannotRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    write_file(dir_ / "locked" / "x", "x");
    fs::permissions(dir_ / "locked", fs::perms::none);
    const std::string out = list_dir(dir_.string());
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    EXPECT_NE(out.find("└── locked/\n    [Permission Denied]"), std::string::npos) << out;
}

// ---- read_file --------------------------------------------------------------------------------------

TEST_F(FileToolsTest, ReadFileRanges) {
    write_file(dir_ / "ten.txt", lines_text(10));
    const std::string path = p("ten.txt");
    struct Case { long long start, end; std::string expected; };
    const Case cases[] = {
        {1, -1, "--- File: " + path + " (Lines 1 to 10 of 10) ---\n    1 | line 1"},
        {9, 50, "--- File: " + path + " (Lines 9 to 10 of 10) ---\n    9 | line 9\n   10 | line 10"},
        {0, 1, "--- File: " + path + " (Lines 1 to 1 of 10) ---\n    1 | line 1"},
        {11, -1, "ERR: start_line (11) is beyond the file length (10)."},
        {5, 3, "--- File: " + path + " (Lines 5 to 3 of 10) ---\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        const std::string out = read_file(path, c.start, c.end);
        EXPECT_EQ(out.substr(0, c.expected.size()), c.expected);
    }
    EXPECT_EQ(read_file(path).substr(read_file(path).rfind('\n') + 1), "   10 | line 10");
}

TEST_F(FileToolsTest, ReadFileLineEndingsBadBytesAndEmptyFiles) {
    write_file(dir_ / "mixed.txt", "a\r\nb\rc\n\xff\xfe" "d");
    EXPECT_EQ(read_file(p("mixed.txt")),
              "--- File: " + p("mixed.txt") + " (Lines 1 to 4 of 4) ---\n    1 | a\n    2 | b\n    3 | c\n    4 | \xEF\xBF\xBD\xEF\xBF\xBD" "d");
    write_file(dir_ / "empty.txt", "");
    EXPECT_EQ(read_file(p("empty.txt")), "ERR: start_line (1) is beyond the file length (0).");
    EXPECT_EQ(read_file(p("empty.txt"), 1, 5), "ERR: start_line (1) is beyond the file length (0).");
    EXPECT_EQ(read_file(p("nope.txt")), "ERR: File not found or is a directory: " + p("nope.txt"));
    EXPECT_EQ(read_file(dir_.string()), "ERR: File not found or is a directory: " + dir_.string());
    EXPECT_EQ(read_file("# Title\ntext"), "ERR: Path must not contain newlines. Provide a valid file path, not file content.");
    EXPECT_EQ(read_file("  # Title"), "ERR: Path looks like Markdown content. Provide a file path, not content.");
    EXPECT_EQ(read_file(std::string(4097, 'a')), "ERR: Path is too long. Provide a valid file path, not content.");
    write_file(dir_ / "mixed.txt.real", "x");
    EXPECT_EQ(read_file(p("mixed.txt") + std::string("\0.real", 6)).rfind("ERR: File not found", 0), 0u);
}

TEST_F(FileToolsTest, ReadFileOfALargeFileAsksForRangesAndReadsThem) {
    // 11 MiB of numbered lines, the last one unterminated.
    std::string text;
    long long lines = 0;
    while (text.size() < 11u * 1024 * 1024) text += "row " + std::to_string(++lines) + " " + std::string(60, 'x') + "\n";
    text += "tail";
    ++lines;
    write_file(dir_ / "big.log", text);
    const std::string path = p("big.log");
    const std::string info = read_file(path);
    EXPECT_EQ(info, "INFO: File '" + path + "' is large (11.0 MB, " + std::to_string(lines) +
                        " lines total). Use start_line/end_line to read in chunks (suggested: 300 lines each).\n"
                        "Example: read_file(path='" + path + "', start_line=1, end_line=300)");
    const std::string first = read_file(path, 1, 300);
    EXPECT_EQ(first.substr(0, first.find('\n')),
              "--- File: " + path + " (Lines 1 to 300 of " + std::to_string(lines) + ") ---");
    EXPECT_NE(first.find("\n  300 | row 300 "), std::string::npos);
    EXPECT_EQ(first.find("row 301"), std::string::npos);
    const std::string last = read_file(path, lines, -1);
    EXPECT_EQ(last.substr(last.find('\n') + 1), std::to_string(lines) + " | tail");
}

TEST_F(FileToolsTest, LargeFileRangesKeepBoundedLinesAndEditEchoesAreCut) {
    // A large file whose second line alone is 12 MiB: a range read keeps that line cut.
    std::string text = "first\n" + std::string(12u << 20, 'y') + "\nthird\n";
    write_file(dir_ / "wide.txt", text);
    const std::string out = read_file(p("wide.txt"), 2, 3);
    EXPECT_LT(out.size(), kMaxKeptLineBytes + 200);
    EXPECT_NE(out.find(std::string(kLineCutMarker) + "\n    3 | third"), std::string::npos);
    EXPECT_EQ(out.substr(0, out.find('\n')), "--- File: " + p("wide.txt") + " (Lines 2 to 3 of 3) ---");

    // Inserting 5000 lines echoes the head and the tail of the snippet only.
    write_file(dir_ / "code.py", "a\nb\n");
    std::string inserted;
    for (int i = 1; i <= 5000; ++i) inserted += "line" + std::to_string(i) + "\n";
    const std::string echo = edit_file_by_lines(p("code.py"), 2, 2, inserted);
    EXPECT_NE(echo.find(">>     2 | line1\n"), std::string::npos);
    EXPECT_NE(echo.find("more lines)"), std::string::npos);
    EXPECT_NE(echo.find("5001 | line5000"), std::string::npos);
    EXPECT_LT(std::count(echo.begin(), echo.end(), '\n'), kEchoMaxLines + 6);
    EXPECT_EQ(slurp(dir_ / "code.py"), "a\n" + inserted);
}

// Equal texts; a failure shows where they part rather than megabytes of both.
testing::AssertionResult same_text(const std::string& got, const std::string& expected) {
    if (got == expected) return testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())), expected.begin()).first - got.begin());
    const std::size_t from = at < 200 ? 0 : at - 200;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << expected.size() << ", first difference at byte "
                                       << at << ":\n got: " << got.substr(from, 400) << "\n expected: " << expected.substr(from, 400);
}

// Ranged reads stream: lines are counted block by block and only the range is kept. Over a 1 MB and a
// 10 MB file with every line ending, bad bytes and an unterminated last line, a range gives the lines
// the whole read numbers (its format unchanged), with a slice's bounds.
TEST_F(FileToolsTest, RangedReadsStreamAndAgreeWithTheWholeRead) {
    struct File { const char* name; std::size_t bytes; };
    const File files[] = {{"one.txt", 1'000'000}, {"ten.txt", 10'000'000}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        std::string text;
        std::vector<std::string> lines;  // as read: decoded, without endings
        for (long long n = 1; text.size() < f.bytes; ++n) {
            std::string line = "row " + std::to_string(n) + " value " + std::to_string(n * 7919 % 1000);
            if (n % 13 == 0) line += " \xff\xfe bad";
            if (n % 17 == 0) line += " \xe4\xb8\xad\xe6\x96\x87";
            if (n % 19 == 0) line.clear();
            if (n % 23 == 0) line += std::string(300, 'w');
            lines.push_back(utils::to_valid_utf8(line));
            // A lone "\r" before an empty line would read as one "\r\n".
            const bool lone_cr = n % 11 == 0 && (n + 1) % 19 != 0;
            text += line + (n % 7 == 0 ? "\r\n" : lone_cr ? "\r" : "\n");
        }
        text += "tail \xe2\x82";  // unterminated, cut inside a character
        lines.push_back(utils::to_valid_utf8("tail \xe2\x82"));
        write_file(dir_ / f.name, text);
        const std::string path = p(f.name);
        const auto total = static_cast<long long>(lines.size());

        {
            std::string expected = "--- File: " + path + " (Lines 1 to " + std::to_string(total) + " of " +
                                   std::to_string(total) + ") ---\n";
            for (long long n = 1; n <= total; ++n)
                expected += numbered_line(n, lines[static_cast<std::size_t>(n - 1)]) + (n < total ? "\n" : "");
            ASSERT_PRED2(same_text, read_file(path), expected);
        }

        struct Range { long long start, end; };
        const Range ranges[] = {{1, 300},          {1000, 1300},       {0, 3},        {total - 5, -1},
                                {total, total + 50}, {total - 299, total}, {77, 77},    {300, 299},
                                {total - 3, -2},   {2, -total},        {total + 1, -1}, {total + 1, total + 9}};
        for (const auto& r : ranges) {
            SCOPED_TRACE(std::to_string(r.start) + ".." + std::to_string(r.end));
            const long long first = std::max(1LL, r.start);
            std::string expected;
            if (first > total) {
                expected = "ERR: start_line (" + std::to_string(r.start) + ") is beyond the file length (" +
                           std::to_string(total) + ").";
            } else {
                const long long shown = r.end == -1 ? total : std::min(r.end, total);
                const long long to = r.end == -1 ? total : r.end < 0 ? std::max(0LL, total + r.end) : std::min(r.end, total);
                expected = "--- File: " + path + " (Lines " + std::to_string(first) + " to " + std::to_string(shown) +
                           " of " + std::to_string(total) + ") ---\n";
                for (long long n = first; n <= to; ++n)
                    expected += numbered_line(n, lines[static_cast<std::size_t>(n - 1)]) + (n < to ? "\n" : "");
            }
            EXPECT_PRED2(same_text, read_file(path, r.start, r.end), expected);
        }
    }
}

// A whole read numbers the lines of each block it reads straight into its answer; a range reads them
// another way (streamed, line by line). Over texts of valid UTF-8 with every kind of line ending, lines shorter than their numbers
// (the answer outgrows the room first guessed), numbers of five places and of six, both agree.
TEST_F(FileToolsTest, WholeReadAgreesWithTheStreamedRangeOverEveryLineEnding) {
    std::string big;  // about 4 MB, over 100,000 lines, every ending
    for (long long n = 1; big.size() < 4'000'000; ++n) {
        std::string line = n % 19 == 0 ? "" : "r" + std::to_string(n) + (n % 17 == 0 ? " \xe4\xb8\xad" : "");
        if (n % 23 == 0) line += std::string(300, 'w');
        const bool lone_cr = n % 11 == 0 && (n + 1) % 19 != 0;
        big += line + (n % 7 == 0 ? "\r\n" : lone_cr ? "\r" : "\n");
    }
    std::string tiny_lines;  // 200,000 lines of one byte: the answer is nine times the file
    for (int n = 0; n < 200'000; ++n) tiny_lines += n % 3 ? "x\n" : "\n";
    // The whole read takes the file in blocks of 256 KiB: a line longer than a block, a "\r\n" cut
    // between two blocks, and a first block whose few long lines predict far fewer lines than follow
    // (the room left for the header is then too small).
    constexpr std::size_t kBlock = 256 * 1024;
    const std::string long_line = "a\n" + std::string(3 * kBlock + 5, 'l') + "\nz";
    const std::string crlf_cut = "x\n" + std::string(kBlock - 3, 'a') + "\r\nb\r";
    std::string few_then_many;
    for (int n = 0; n < 4; ++n) few_then_many += std::string(kBlock / 4, 'w') + "\n";
    for (int n = 0; n < 150'000; ++n) few_then_many += "t\n";
    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        {"one line", "only"},
        {"one ending", "\n"},
        {"endings only", "\r\n\r\r\n\n\r"},
        {"cr then lf apart", "a\n\rb\r\r\nc"},
        {"last line ended by cr", "a\nb\r"},
        {"crlf at the end", "a\r\n"},
        {"unicode", "\xe4\xb8\xad\xe6\x96\x87\n\xf0\x9f\x98\x80 x\n"},
        {"big", big},
        {"tiny lines", tiny_lines},
        {"a line longer than a block", long_line},
        {"crlf cut between blocks", crlf_cut},
        {"few long lines, then many short ones", few_then_many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "whole.txt", c.text);
        const std::string whole = read_file(p("whole.txt"));
        ASSERT_EQ(whole.rfind("--- File: " + p("whole.txt") + " (Lines 1 to ", 0), 0u) << whole.substr(0, 200);
        EXPECT_PRED2(same_text, whole, read_file(p("whole.txt"), 1, 1LL << 40));
    }
    write_file(dir_ / "whole.txt", "a\n\rb\r\r\nc");
    EXPECT_EQ(read_file(p("whole.txt")), "--- File: " + p("whole.txt") +
                                             " (Lines 1 to 5 of 5) ---\n    1 | a\n    2 | \n    3 | b\n    4 | \n    5 | c");
}

// ---- file_create ------------------------------------------------------------------------------------

TEST_F(FileToolsTest, FileCreateCreatesRefusesAndOverwrites) {
    const std::string path = p("new/deep/a.txt");
    EXPECT_EQ(file_create(path, "héllo\n"), "SUCCESS: Created file " + path);
    EXPECT_EQ(slurp(fs::path(path)), "héllo\n");
    EXPECT_EQ(file_create(path, "other"),
              "ERR: File already exists at " + path +
                  ". Use overwrite=true to replace it, or edit_file_by_lines to modify it.");
    EXPECT_EQ(slurp(fs::path(path)), "héllo\n");
    ::chmod(path.c_str(), 0640);
    EXPECT_EQ(file_create(path, "other", true), "SUCCESS: Overwrote file " + path);
    EXPECT_EQ(slurp(fs::path(path)), "other");
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its mode
    EXPECT_EQ(file_create(p("x") + std::string("\0y", 2)), "ERR: file_create failed: embedded null byte");
    EXPECT_EQ(file_create(dir_.string(), "x", true).rfind("ERR: file_create failed: ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(FileToolsTest, FileCreateReplacesALinkInsteadOfWritingThroughIt) {
    write_file(home() / "outside.txt", "keep");
    fs::create_symlink(home() / "outside.txt", dir_ / "link.txt");
    EXPECT_EQ(file_create(p("link.txt"), "new"), "ERR: File already exists at " + p("link.txt") +
                                                     ". Use overwrite=true to replace it, or edit_file_by_lines to modify it.");
    EXPECT_EQ(file_create(p("link.txt"), "new", true), "SUCCESS: Overwrote file " + p("link.txt"));
    EXPECT_EQ(slurp(home() / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir_ / "link.txt"));
}

// ---- edit_file_by_lines -----------------------------------------------------------------------------

TEST_F(FileToolsTest, EditReplacesARangeAndShowsTheSnippet) {
    write_file(dir_ / "five.py", "one\ntwo\nthree\nfour\nfive\n");
    const std::string out = edit_file_by_lines(p("five.py"), 2, 3, "TWO");
    EXPECT_EQ(out, "SUCCESS: Replaced lines 2 to 3.\n"
                   "Please verify the indentation and syntax in the resulting snippet below:\n"
                   "-----------------------------------\n"
                   "       1 | one\n"
                   ">>     2 | TWO\n"
                   "       3 | four\n"
                   "       4 | five\n"
                   "-----------------------------------");
    EXPECT_EQ(slurp(dir_ / "five.py"), "one\nTWO\nfour\nfive\n");
    EXPECT_EQ(slurp(dir_ / "five.py.bak"), "one\ntwo\nthree\nfour\nfive\n");
}

TEST_F(FileToolsTest, EditDeletesAppendsAndNormalisesLineEndings) {
    struct Case { std::string before; long long start, end; std::string content, after; };
    const Case cases[] = {
        {"a\nb\nc\n", 2, 2, "", "a\nc\n"},                 // empty content deletes
        {"a\nb\n", 5, 6, "z", "a\nb\nz\n"},                // a start past the end appends, with a line break
        {"a\r\nb\r\nc", 1, 1, "A\n", "A\nb\nc"},            // read endings come back as the platform's
        {"a\nb\n", 1, 99, "x\ny", "x\ny\n"},               // an end past the file takes the rest
        {"", 1, 1, "first", "first\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        write_file(dir_ / "f.txt", c.before);
        EXPECT_EQ(edit_file_by_lines(p("f.txt"), c.start, c.end, c.content).rfind("SUCCESS: Replaced lines", 0), 0u);
        EXPECT_EQ(slurp(dir_ / "f.txt"), c.after);
    }
}

// The edit reads its file in blocks: what lands on a block's edge (a "\r\n" split in two, a character
// or a bad byte cut in half, a line far longer than a block) must come out as a whole-file read gives
// it. The expected text is built from the whole file at once.
TEST_F(FileToolsTest, EditStreamsAcrossBlockEdgesAsAWholeReadWould) {
    constexpr std::size_t kBlock = 1 << 20;
    auto expected = [](const std::string& before, long long start, long long end, const std::string& content) {
        const std::string text = normalize_newlines(utils::to_valid_utf8(before));
        auto lines = split_lines(text, true);
        auto added = split_lines(content, true);
        std::string out;
        for (long long i = 0; i < std::min<long long>(start - 1, static_cast<long long>(lines.size())); ++i)
            out += lines[static_cast<std::size_t>(i)];
        for (auto l : added) out += l;
        if (!content.empty() && content.back() != '\n') out += "\n";
        for (auto i = static_cast<std::size_t>(end); i < lines.size(); ++i) out += lines[i];
        return out;
    };
    const std::string pad(kBlock - 1, 'p');
    struct Case { const char* name; std::string before; long long start, end; };
    const Case cases[] = {
        {"crlf split by the block edge", "a\r\n" + pad.substr(3) + "\r\nb\r\nc\r\n", 2, 2},
        {"lone cr at the block edge", pad + "\rx\ry\r", 3, 3},
        {"bad byte and split character at the edge", pad + "\xE2\x82" + "\xAC\xFF\nz\n", 2, 2},
        {"one line longer than a block with characters across every edge",
         std::string("start\n") + [] { std::string l; while (l.size() < 3 * (1u << 20)) l += "\xE2\x82\xAC\xF0\x9F\x98\x80x"; return l; }() + "\nend", 3, 3},
        {"insert after a final line without ending", pad + "\nlast", 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "big.txt", c.before);
        const std::string answer = edit_file_by_lines(p("big.txt"), c.start, c.end, "NEW\nLINES");
        EXPECT_EQ(answer.rfind("SUCCESS: Replaced lines", 0), 0u) << answer.substr(0, 200);
        const std::string after = slurp(dir_ / "big.txt");
        const std::string want = expected(c.before, c.start, c.end, "NEW\nLINES");
        EXPECT_EQ(after.size(), want.size());
        EXPECT_TRUE(after == want) << "first difference at byte "
                                   << std::mismatch(after.begin(), after.end(), want.begin(), want.end()).first - after.begin();
        EXPECT_TRUE(slurp(dir_ / "big.txt.bak") == c.before);
        // Lines appended past the end are not marked as new (their numbers differ from start_line).
        if (c.start <= 3) {
            EXPECT_NE(answer.find(">> "), std::string::npos);
        }
    }
    // The echo of a line of megabytes is its cut head.
    write_file(dir_ / "big.txt", "a\n" + std::string(2u << 20, 'w') + "\n");
    const std::string echo = edit_file_by_lines(p("big.txt"), 1, 1, "x");
    EXPECT_LT(echo.size(), 10 * kEchoMaxLineChars);
    EXPECT_NE(echo.find(kLineCutMarker), std::string::npos);
}

TEST_F(FileToolsTest, EditRefusesABadRangeAfterTakingTheBackup) {
    write_file(dir_ / "f.txt", "new\n");
    write_file(dir_ / "f.txt.bak", "stale");
    EXPECT_EQ(edit_file_by_lines(p("f.txt"), 3, 2, "x"), "ERR: Invalid range start_line=3, end_line=2.");
    EXPECT_EQ(edit_file_by_lines(p("f.txt"), 0, 2, "x"), "ERR: Invalid range start_line=0, end_line=2.");
    EXPECT_EQ(slurp(dir_ / "f.txt"), "new\n");
    EXPECT_EQ(slurp(dir_ / "f.txt.bak"), "new\n");
    EXPECT_EQ(edit_file_by_lines(p("none.txt"), 1, 1, "x"), "ERR: File not found: " + p("none.txt"));
    EXPECT_EQ(edit_file_by_lines(dir_.string(), 1, 1, "x").rfind("ERR: edit_file_by_lines failed: ", 0), 0u);
}

TEST_F(FileToolsTest, EditNeverWritesThroughALinkedBackup) {
    write_file(home() / "outside.txt", "keep");
    write_file(dir_ / "f.txt", "a\n");
    fs::create_symlink(home() / "outside.txt", dir_ / "f.txt.bak");
    EXPECT_EQ(edit_file_by_lines(p("f.txt"), 1, 1, "b").rfind("SUCCESS", 0), 0u);
    EXPECT_EQ(slurp(home() / "outside.txt"), "keep");
    EXPECT_EQ(slurp(dir_ / "f.txt.bak"), "a\n");
}

TEST_F(FileToolsTest, AsyncFormsAnswerTheSameOnTheWorkerPool) {
    write_file(dir_ / "a.txt", "x\n");
    EXPECT_EQ(test::run_async(read_file_tool(p("a.txt"))), read_file(p("a.txt")));
    EXPECT_EQ(test::run_async(list_dir_tool(dir_.string())), list_dir(dir_.string()));
    EXPECT_EQ(test::run_async(file_create_tool(p("b.txt"), "y")), "SUCCESS: Created file " + p("b.txt"));
    EXPECT_EQ(test::run_async(edit_file_by_lines_tool(p("b.txt"), 1, 1, "z")).rfind("SUCCESS", 0), 0u);
    stop_tool_workers();  // joins the workers; the next call starts them again
    EXPECT_EQ(test::run_async(read_file_tool(p("b.txt"))), read_file(p("b.txt")));
    stop_tool_workers();
}

}  // namespace
}  // namespace tovalin::skill
