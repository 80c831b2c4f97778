// The lexical ranking that orders skills for a request when no embedding service is configured.
#include "core/skill/lexical_rank.h"

#include <gtest/gtest.h>

namespace tovalin::skill {
namespace {

// Terms are compared as a whole vector, so order and repeats count: "spreadsheets, Spreadsheet"
// must give the same stem twice, not once. Latin words are lowercased and split at "_" and "-",
// while Chinese text gives one term per character.
TEST(LexicalTerms, FoldsStemsDropsFillerAndSplitsCjk) {
    struct Case { const char* text; std::vector<std::string> terms; };
    const Case cases[] = {
        {"Merge the PDFs", {"merge", "pdf"}},
        {"spreadsheets, Spreadsheet", {"spreadsheet", "spreadsheet"}},
        {"extracting tables", {"extract", "table"}},
        {"pdf_tools-v2", {"pdf", "tool", "v2"}},
        {"总结中文文章", {"总", "结", "文", "文", "章"}},  // "中" is filler
        {"把PDF合并", {"pdf", "合", "并"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lexical_terms(c.text), c.terms);
    }
}

// `best` is the position in the order of the add() calls, which is also the order of the scores.
// "merge two pdf files" expects 0 because "merge" and "pdf" stand only in the first description.
TEST(LexicalIndex, RanksTheSkillThatSharesTheRarestWordsFirst) {
    LexicalIndex index;
    index.add("pdf", "Work with PDF files - extract text, merge several PDFs, split pages.");
    index.add("xlsx", "Read and create Excel workbooks, compute column statistics.");
    index.add("zh_summarizer", "总结中文文章和长文本，提取要点。");
    index.add("web_search", "Search the web and read the most relevant pages.");
    struct Case { const char* query; std::size_t best; };
    const Case cases[] = {{"merge two pdf files", 0}, {"column statistics of budget.xlsx", 1}, {"总结这篇文章", 2},
                          {"search for the latest release", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto scores = index.scores(c.query);
        ASSERT_EQ(scores.size(), 4u);
        // The winner must score exactly 1.0 and the others strictly less, so a tie for first place
        // fails too.
        EXPECT_EQ(scores[c.best], 1.0);
        for (std::size_t i = 0; i < scores.size(); ++i) {
            if (i != c.best) {
                EXPECT_LT(scores[i], 1.0);
            }
        }
    }
    // Nothing in common, or an empty index: all zero, nothing divided by zero.
    EXPECT_EQ(index.scores("quantum chromodynamics"), (std::vector<double>{0, 0, 0, 0}));
    // One score comes back per added skill, hence an empty vector here and not a zero.
    EXPECT_TRUE(LexicalIndex().scores("pdf").empty());
}

}  // namespace
}  // namespace tovalin::skill
