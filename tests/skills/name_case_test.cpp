// Name-case rules: the acceptance table, and a differential check against python3's re and str
// methods running the same rules on random names.
#include "core/utils/name_case.h"

#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/utils/process_runner.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

// Pins the rules that respell a skill's name, the comparison key that makes lookalike spellings
// equal, and the check on folder names. Fixed tables state the expected text outright. The last
// test builds random names, hands them as JSON to a python3 child that applies the same rules, and
// compares the answers row by row, so it needs a shell, python3 and a writable temporary folder.
TEST(NameCase, AcceptanceTable) {
    struct Case { const char* in; const char* snake; const char* kebab; const char* title; };
    // A separator goes before the last capital of a run when a small letter follows, and between a
    // small letter or digit and a capital. "ABCdef" splits into AB and Cdef, giving "ab_cdef",
    // while "abcDEF" splits once, before the D. The title also drops a trailing id word, so
    // "user-id" becomes "User".
    const Case cases[] = {
        {"PDFProcessing", "pdf_processing", "pdf-processing", "Pdf Processing"},
        {"get-weather-mock", "get_weather_mock", "get-weather-mock", "Get Weather Mock"},
        {"getWeatherMock", "get_weather_mock", "get-weather-mock", "Get Weather Mock"},
        {"GetWeatherMock", "get_weather_mock", "get-weather-mock", "Get Weather Mock"},
        {"pdf_processing", "pdf_processing", "pdf-processing", "Pdf Processing"},
        {"ABCdef", "ab_cdef", "ab-cdef", "Ab Cdef"},
        {"abcDEF", "abc_def", "abc-def", "Abc Def"},
        {"user-id", "user_id", "user-id", "User"},
        {"my skill", "my skill", "my skill", "My Skill"},
        {"don't-stop", "don't_stop", "don't-stop", "Don't Stop"},
        {"v2Api", "v2_api", "v2-api", "V2 Api"},
        {"ÄrgerNis", "ärger_nis", "ärger-nis", "Ärger Nis"},  // non-ASCII capitals are not split off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_snake_case(c.in), c.snake);
        EXPECT_EQ(to_kebab_case(c.in), c.kebab);
        EXPECT_EQ(to_title(c.in), c.title);
        EXPECT_EQ(to_snake_case(to_snake_case(c.in)), c.snake);  // idempotent
        EXPECT_EQ(to_kebab_case(to_kebab_case(c.in)), c.kebab);
    }
}

TEST(NameCase, OneKeyForEverySpellingOfASkillName) {
    // Case, blanks (of any script), dashes, dots and other punctuation (where they stand, or whether
    // they stand at all), invisible characters and letters of another script that look the same make
    // no other skill; everything else does.
    const char* skill_creator[] = {"skill-creator", "Skill Creator", "SKILL_CREATOR", "SkillCreator", " skill  creator ",
                                   "skillcreator", "skillCreator", "s-k-i-l-l-creator",
                                   "skill__creator", "skill\u00a0creator", "skill\u3000creator", "skill-_ creator",
                                   "skill.creator", "skill\u2011creator", "skill\u2010creator", "skill-creator\u00ad",
                                   "skill\u200b-creator", "skill-cr\u0435ator",
                                   "\uff53kill-creator"};
    for (const char* name : skill_creator) EXPECT_EQ(skill_name_key(name), "skillcreator") << name;
    for (const char* name : {"uv pip install", "uv-pip-install\u00ad", "uv\u2010pip\u2010install", "uv-pip-\u0456nstall",
                             "uv.pip.install", "uvpipinstall", "uv-pipinstall", "UvPip_Install"})
        EXPECT_EQ(skill_name_key(name), skill_name_key("uv-pip-install")) << name;
    // The built-ins' names with their gaps moved, added or taken away.
    for (const auto& [name, builtin] : std::vector<std::pair<const char*, const char*>>{
             {"websearch", "web-search"}, {"web_search", "web-search"}, {"file-system", "filesystem"}, {"file_system", "filesystem"},
             {"p-d-f", "pdf"}, {"imageanalysis", "image-analysis"}, {"x_l_s_x", "xlsx"}})
        EXPECT_EQ(skill_name_key(name), skill_name_key(builtin)) << name;
    EXPECT_EQ(skill_name_key("PDFProcessing"), "pdfprocessing");
    // Letter pairs that pass for one letter: "vv" for "w", "cl" for "d", "rn" for "m", in either
    // name, with or without a gap between the two.
    for (const auto& [name, builtin] : std::vector<std::pair<const char*, const char*>>{
             {"vveb-search", "web-search"}, {"pclf", "pdf"}, {"clocx", "docx"}, {"v-v-e-b-search", "web-search"},
             {"rnail-sender", "mail-sender"}, {"mail-sender", "rnail-sender"}, {"PCLF", "pdf"}, {"vvvveb", "wweb"}})
        EXPECT_EQ(skill_name_key(name), skill_name_key(builtin)) << name;
    // A pair folds only when complete: "vweb" has a single v before its w and "pcf" lacks the l,
    // so both keep keys of their own.
    for (const auto& [name, other] : std::vector<std::pair<const char*, const char*>>{{"vweb-search", "web-search"}, {"pcf", "pdf"}, {"cocx", "docx"}})
        EXPECT_NE(skill_name_key(name), skill_name_key(other)) << name;
    // An added digit, accented letter, plain letter or plus sign each changes the key, so dropping
    // punctuation must not reach the plus.
    for (const char* other : {"skill-creator2", "skill\u00e9creator", "skill-creators", "skill+creator"})
        EXPECT_NE(skill_name_key(other), "skillcreator") << other;
    // A name of gaps alone has an empty key, so the key cannot tell such names apart.
    EXPECT_EQ(skill_name_key(" -_ "), "");
}

TEST(NameCase, PascalAndCamel) {
    for (const char* in : {"pdf-processing", "pdf_processing", "pdfProcessing", "PDFProcessing"}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(to_pascal_case(in), "PdfProcessing");
        EXPECT_EQ(to_camel_case(in), "pdfProcessing");
    }
    EXPECT_EQ(to_pascal_case(""), "");
    // Pascal case returns an empty name as it is but camel case throws, so a caller must rule out
    // the empty name first.
    EXPECT_THROW(to_camel_case(""), std::invalid_argument);
}

TEST(NameCase, SafeFolderNames) {
    struct Case { const char* name; bool safe; };
    // Two dots in a row are refused even inside a word, as in "a..b", and so is a leading dot,
    // while a single inner dot passes, as in "v1.2".
    const Case cases[] = {
        {"pdf-processing", true}, {"PDFProcessing", true}, {"my skill", true}, {"v1.2", true},
        {"", false}, {"../x", false}, {"..", false}, {"a..b", false}, {"/etc", false}, {"a/b", false},
        {"a\\b", false}, {".hidden", false}, {".", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_safe_skill_folder_name(c.name), c.safe);
    }
    // The length is given because a string built from the literal alone would end at the NUL and
    // test plain "a".
    EXPECT_FALSE(is_safe_skill_folder_name(std::string("a\0b", 3)));
}

// The rules as python3 states them, run on random names built from the characters that matter.
TEST(NameCase, AgreesWithPythonOnRandomNames) {
    std::mt19937 rng(20261214);
    // There is no i or d here, so the "_id" ending never comes up at random and rests on the
    // "user-id" row of the table.
    const std::string alphabet = "aAbBzZ09_- .'xX";
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        std::string n;
        const int len = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k) n.push_back(alphabet[rng() % alphabet.size()]);
        names.push_back(n);
    }
    // Python's title() starts a new word after an apostrophe, turning "don't stop" into "Don'T
    // Stop". The last substitution takes the letters on both sides of the apostrophe as one word
    // and restores "Don't Stop".
    const std::string script = R"PY(
import json, re, sys
def snake(s):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", s)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s)
    return s.replace("-", "_").lower()
def title(s):
    s = snake(s)
    if s.endswith("_id"): s = s[:-3]
    s = s.replace("_", " ").lower()
    s = s[:1].upper() + s[1:]
    s = s.title()
    return re.sub(r"[A-Za-z]+('[A-Za-z]+)?", lambda m: m.group(0).capitalize(), s)
names = json.load(sys.stdin)
print(json.dumps([[snake(n), snake(n).replace("_", "-"), title(n)] for n in names]))
)PY";
    const std::string input_file = ::testing::TempDir() + "/names.json";
    {
        std::FILE* f = std::fopen(input_file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = nlohmann::json(names).dump();
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the buffered text, so it must come before the child opens the file.
        std::fclose(f);
    }
    // The names take standard input, so the script arrives on descriptor 3 and a one-line exec
    // reads it from there. The quoted here-document marker makes the shell pass the script on
    // unexpanded, single quotes included.
    auto r = run_process_sync({.argv = shell_argv("python3 -c '" + std::string("exec(open(\"/dev/fd/3\").read())") +
                                                  "' 3<<'EOF_SCRIPT' < '" + input_file + "'\n" + script + "\nEOF_SCRIPT\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto expected = utils::json_parse(r.out);
    // Unreadable output has to end the test here, since the loop dereferences the result.
    ASSERT_TRUE(expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // Rows follow the order of the names, and each holds snake, kebab and title in that order.
        EXPECT_EQ(to_snake_case(names[i]), (*expected)[i][0].get<std::string>());
        EXPECT_EQ(to_kebab_case(names[i]), (*expected)[i][1].get<std::string>());
        EXPECT_EQ(to_title(names[i]), (*expected)[i][2].get<std::string>());
    }
}

}  // namespace
}  // namespace tovalin::skill
