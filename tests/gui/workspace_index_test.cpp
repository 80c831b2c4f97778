// The workspace drawer's search index and folder listing on real folders: keywords, hidden entries,
// directory links (a loop and a link to "/") that must not be followed, the result cap and the cache.
#include <fstream>

#include <gtest/gtest.h>

#include "gui/widgets/file_browser.h"
#include "gui/widgets/workspace_index.h"
#include "support/temp_home.h"

namespace tovalin::gui {
namespace {

namespace fs = std::filesystem;

// Gives the tests a fresh workspace folder under a temporary home, in which they create real
// files, folders and links. WorkspaceIndex turns entry names into keywords and answers searches
// from them, remembering recent queries, while list_folder reads a single folder directly. Tests
// create their files before the first search, because the index reflects the disk as it was when
// built. Found paths are reduced to sorted file names for comparison, so the order of search
// results is not checked.
class WorkspaceIndexTest : public test::TempHome {
protected:
    void SetUp() override {
        root_ = home() / "workspace";
        fs::create_directories(root_);
    }
    void touch(const fs::path& rel) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << "x";
    }
    // Duplicates stay in the list, so two files of the same name in different folders count as two
    // results.
    static std::vector<std::string> names(const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root_;
};

TEST(WorkspaceKeywords, NameStemAndWords) {
    struct Case {
        const char* name;
        bool dir;
        std::vector<std::string> expected;
    };
    // The order is the lower-cased name, then the name without its last suffix, then the words
    // split at underscores, hyphens and spaces. Dots do not split words: "archive.tar.gz" gives
    // "archive.tar" but not "archive". In "data_Data-final--data.csv" the word "data" occurs three
    // times and is kept once, and the double hyphen adds no empty word.
    const Case cases[] = {
        {"Sales_Report-2026 final.PDF", false,
         {"sales_report-2026 final.pdf", "sales_report-2026 final", "sales", "report", "2026", "final"}},
        {"a_b.txt", false, {"a_b.txt", "a_b"}},  // one-letter words are dropped
        {"archive.tar.gz", false, {"archive.tar.gz", "archive.tar"}},
        {"My_Folder", true, {"my_folder"}},       // folders keep only their name
        {".hidden", false, {}},
        {".git", true, {}},
        {"README", false, {"readme"}},  // each keyword once
        {"notes.txt", false, {"notes.txt", "notes"}},
        {"data_Data-final--data.csv", false, {"data_data-final--data.csv", "data_data-final--data", "data", "final"}},
        {"\xc3\xa9t\xc3\xa9_\xc3\xa9.md", false,  // words count characters, not bytes
         {"\xc3\xa9t\xc3\xa9_\xc3\xa9.md", "\xc3\xa9t\xc3\xa9_\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entry_keywords(c.name, c.dir), c.expected);
    }
}

TEST_F(WorkspaceIndexTest, FindsEntriesByNameIncludingInsideHiddenFoldersButNotDotNames) {
    touch("reports/q1_summary.md");
    touch(".cache/summary_notes.txt");
    touch(".summary_secret");
    touch("other.txt");
    touch("a/weekly_summary.md");
    touch("b/weekly_summary.md");  // one keyword, both entries
    WorkspaceIndex index(root_);
    // No build() call comes first: the search builds the index itself. The file inside .cache is
    // found, while .summary_secret is not, because its own name starts with a dot.
    EXPECT_EQ(names(index.search("summary")), (std::vector<std::string>{"q1_summary.md", "summary_notes.txt",
                                                                        "weekly_summary.md", "weekly_summary.md"}));
    EXPECT_EQ(names(index.search("weekly_summary.md")),
              (std::vector<std::string>{"weekly_summary.md", "weekly_summary.md"}));
    // Part of a keyword is enough, so "report" finds the folder "reports". The file inside it is
    // not returned, since a parent's name gives its entries no keywords.
    EXPECT_EQ(names(index.search("report")), (std::vector<std::string>{"reports"}));
    EXPECT_TRUE(index.search("nothing-like-this").empty());
}

TEST_F(WorkspaceIndexTest, DirectoryLinksAreNotFollowed) {
    touch("real/inner_file.txt");
    fs::create_directory_symlink(root_, root_ / "real" / "loop");  // a cycle back to the root
    fs::create_directory_symlink("/", root_ / "rootlink");          // the whole disk
    WorkspaceIndex index(root_);
    index.build();
    // The links are entries of their own, but nothing below them is walked.
    EXPECT_EQ(names(index.search("inner")), (std::vector<std::string>{"inner_file.txt"}));
    EXPECT_EQ(names(index.search("loop")), (std::vector<std::string>{"loop"}));
    // Names such as passwd and usr are found under "/" on a Unix system, so a hit would mean the
    // walk went through rootlink.
    EXPECT_TRUE(index.search("passwd").empty());
    EXPECT_TRUE(index.search("usr").empty());
    // By the keyword rules this tree gives seven: four from inner_file.txt and one each from real,
    // loop and rootlink. Walking the disk would go far past 20.
    EXPECT_LT(index.keyword_count(), 20u);
}

TEST_F(WorkspaceIndexTest, AtMostTwentyResultsAndTenCachedQueries) {
    for (int i = 0; i < 50; ++i) touch("data/match_" + std::to_string(i) + ".csv");
    WorkspaceIndex index(root_);
    EXPECT_EQ(index.search("match").size(), 20u);
    for (int i = 0; i < 12; ++i) index.search("q" + std::to_string(i));
    // With "match" before them, 13 different queries were made, and the cache keeps 10.
    EXPECT_EQ(index.cached_queries(), 10u);

    // Dropping the index forgets the cache too: a deleted file must not come back from it.
    fs::remove(root_ / "data" / "match_1.csv");
    // This query puts an entry for the deleted file's name into the cache, so the drop below has
    // something to forget. The full name is used because it matches none of the other 49 files.
    index.search("match_1.csv");
    index.drop();
    EXPECT_EQ(index.cached_queries(), 0u);
    // This search has to build a new index from the disk, where the file no longer exists.
    EXPECT_TRUE(index.search("match_1.csv").empty());
}

TEST_F(WorkspaceIndexTest, MissingWorkspaceFindsNothing) {
    WorkspaceIndex index(root_ / "absent");
    EXPECT_TRUE(index.search("a").empty());
}

TEST_F(WorkspaceIndexTest, FolderListingSortsFoldersFirstAndCapsWhatItReads) {
    touch("b.txt");
    touch("A.txt");
    touch("zeta/x.txt");
    fs::create_directories(root_ / "Alpha");
    touch(".hidden/y.txt");
    fs::create_directories(root_ / "only_hidden");
    touch("only_hidden/.dot");
    const auto rows = list_folder(root_, 0);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(r.path.filename().string());
    // "zeta" comes before "A.txt", so folders go first whatever their names, and each group is
    // sorted by name. The .hidden folder is left out.
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "only_hidden", "zeta", "A.txt", "b.txt"}));
    EXPECT_FALSE(rows[0].has_children);  // empty
    // has_children follows what the listing would show, so a folder holding only a dot file counts
    // as empty.
    EXPECT_FALSE(rows[1].has_children);  // only a dot entry
    EXPECT_TRUE(rows[2].has_children);

    for (int i = 0; i < 150; ++i) touch("many/f" + std::to_string(i));
    // The last argument caps the rows: 150 files give 100.
    EXPECT_EQ(list_folder(root_ / "many", 0, 100).size(), 100u);
}

TEST(FileIcons, BySuffix) {
    // The suffix is compared without regard to case.
    EXPECT_STREQ(file_icon("a.PY"), "CODE");
    EXPECT_STREQ(file_icon("a.ts"), "JAVASCRIPT");
    EXPECT_STREQ(file_icon("a.yml"), "DESCRIPTION");
    EXPECT_STREQ(file_icon("a.jpeg"), "IMAGE");
    EXPECT_STREQ(file_icon("a.pdf"), "PICTURE_AS_PDF");
    // A name without a suffix gets the general file icon.
    EXPECT_STREQ(file_icon("Makefile"), "INSERT_DRIVE_FILE");
}

}  // namespace
}  // namespace tovalin::gui
