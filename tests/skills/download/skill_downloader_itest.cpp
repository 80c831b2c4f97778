// The GitHub downloader and the download manager against a fake contents endpoint, raw host and mirrors
// on 127.0.0.1, writing into a real skills folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/skill/skill_downloader.h"
#include "support/fake_github.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/temp_home.h"

using namespace tovalin;
using namespace tovalin::skill;
using tovalin::test::FakeGitHub;
using tovalin::test::FakeHttpServer;
using tovalin::test::ScriptedReply;
namespace fs = std::filesystem;

namespace {

// Downloads skills from a fake GitHub serving this small repository and checks three things: the
// files on disk, the requests each host received and the log lines. SetUp publishes the
// repository, config() points the API and raw addresses at the fake, and download() runs one fresh
// manager to its end. Tests bend single replies with set_listing or set_file before they download.
// Request counts run on through a test, so a later step has to compare with a count taken before
// it.
const std::map<std::string, std::string> kRepoFiles = {
    {"README.md", "# catalogue repo\n"},
    {"skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\ndescription: Work with PDF files\n---\n# PDF\n"},
    {"skills/pdf-tools/scripts/extract.py", "print('extract')\n"},
    {"skills/pdf-tools/scripts/lib/util.py", "X = 1\n"},
    {"skills/pdf-tools/references/guide.md", "Guide\n"},
    {"skills/PdfTools/SKILL.md", "---\nname: pdf-tools\ndescription: camel folder\n---\n"},
    {"skills/no-md/notes.txt", "no description file\n"},
    {"docs/SKILL.md", "---\nname: solo\ndescription: a lone file\n---\n"},
};

class Downloader : public test::TempHome {
protected:
    void SetUp() override {
        github.add_repo("acme", "skills", "main", kRepoFiles);
        skills_dir = home() / "skills";
        fs::create_directories(skills_dir);
    }

    // Without mirrors or a token, so a test that needs either adds it to its own copy.
    DownloadConfig config() const {
        DownloadConfig c;
        c.github_api_base = github.api_base();
        c.github_raw_base = github.raw_base();
        c.timeout = std::chrono::milliseconds(2000);
        return c;
    }

    // The manager is a local that lives until run_async has finished the download, so the
    // coroutine never outlives it. An empty result means that no skill folder was delivered.
    std::optional<fs::path> download(const std::string& url, const std::string& name,
                                     std::optional<DownloadConfig> c = std::nullopt) {
        auto manager = create_default_download_manager(c ? *c : config());
        return test::run_async(manager->download(url, skills_dir, name));
    }

    // Sorted, because directory iteration has no fixed order. Only regular files are listed, so an
    // empty folder stays invisible here and has to be looked for with fs::exists.
    static std::vector<std::string> listing(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }

    FakeGitHub github;
    fs::path skills_dir;
    test::LogCapture logs;
};

const char* kPdfTree = "https://github.com/acme/skills/tree/main/skills/pdf-tools";

}  // namespace

TEST_F(Downloader, FetchesNestedFoldersIntoTheKebabFolder) {
    // The given name is turned into two forms: the folder is "pdf-tools", while the log speaks of
    // 'pdf_tools'.
    const auto folder = download(kPdfTree, "PdfTools");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, skills_dir / "pdf-tools");
    // Paths are relative to the requested folder: "skills/pdf-tools/scripts/lib/util.py" lands as
    // "scripts/lib/util.py", and nothing else of the repository comes along.
    EXPECT_EQ(listing(*folder), (std::vector<std::string>{"SKILL.md", "references/guide.md", "scripts/extract.py",
                                                          "scripts/lib/util.py"}));
    EXPECT_EQ(test::read_file(*folder / "scripts/lib/util.py"), "X = 1\n");
    for (const auto& r : github.api.requests()) {
        EXPECT_EQ(r.header("Accept"), "application/vnd.github.v3+json");
        // No token is configured, so the header must be absent rather than empty.
        EXPECT_FALSE(r.header("Authorization"));
    }
    // The first request is the listing of the requested folder itself, with the branch passed as
    // ref.
    EXPECT_EQ(github.api.requests().front().target, "/repos/acme/skills/contents/skills/pdf-tools?ref=main");
    EXPECT_TRUE(logs.contains("Skill 'pdf_tools' downloaded to"));
}

TEST_F(Downloader, RenamesTheInterimFolderAndNeverTouchesAnotherSkill) {
    // The repository folder is named "PdfTools"; a skill of that name is already installed.
    test::write_file(skills_dir / "PdfTools" / "SKILL.md", "---\nname: other\ndescription: mine\n---\n");
    const auto folder = download("https://github.com/acme/skills/tree/main/skills/PdfTools", "pdf_tools");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, skills_dir / "pdf-tools");
    // The repository also has a folder "pdf-tools" with the same skill name. Only the description
    // tells that the content came from "PdfTools".
    EXPECT_NE(test::read_file(*folder / "SKILL.md").find("camel folder"), std::string::npos);
    EXPECT_EQ(test::read_file(skills_dir / "PdfTools" / "SKILL.md"), "---\nname: other\ndescription: mine\n---\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(skills_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The full list of folders also shows that no interim folder was left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"PdfTools", "pdf-tools"}));

    // Without a clash the folder is fetched under its own name, then renamed (an old copy replaced).
    test::write_file(skills_dir / "solo" / "stale.txt", "old");
    ASSERT_TRUE(download("https://github.com/acme/skills/tree/main/docs", "solo"));
    // The stale file is gone, so the old folder was replaced and not merged with the new one.
    EXPECT_EQ(listing(skills_dir / "solo"), std::vector<std::string>{"SKILL.md"});
    EXPECT_FALSE(fs::exists(skills_dir / "docs"));
}

TEST_F(Downloader, RootAddressesAndSingleFileRepliesAreFolders) {
    ASSERT_TRUE(download("https://github.com/acme/skills/tree/main", "whole-repo"));
    EXPECT_TRUE(fs::is_regular_file(skills_dir / "whole-repo" / "skills/pdf-tools/scripts/lib/util.py"));
    // An empty path leaves the slash after "contents" in place.
    EXPECT_EQ(github.api.requests().front().target, "/repos/acme/skills/contents/?ref=main");

    // A tree address that names a file gets a single object, taken as a list of one.
    const auto folder = download("https://github.com/acme/skills/tree/main/docs/SKILL.md", "solo");
    ASSERT_TRUE(folder);
    EXPECT_EQ(listing(*folder), std::vector<std::string>{"SKILL.md"});
}

TEST_F(Downloader, SkipsItemsWithoutAddressAndSurvivesFailedFiles) {
    // Starts from the regular listing and changes two items, so the other items are served as
    // usual.
    auto items = github.listing_items("acme", "skills", "main", "skills/pdf-tools");
    for (auto& item : items) {
        if (item["name"] == "references") item["type"] = "submodule";      // other types are skipped
        if (item["name"] == "SKILL.md") item.erase("download_url");         // a file without address is skipped
    }
    github.set_listing("acme", "skills", "skills/pdf-tools", ScriptedReply::json(items));
    // The reply has a body, "gone", but with status 404 it must not be written as the file.
    github.set_file("acme", "skills", "main", "skills/pdf-tools/scripts/extract.py", ScriptedReply::text("gone", 404));

    const auto folder = download(kPdfTree, "pdf_tools");
    ASSERT_TRUE(folder);
    // Of the four files, guide.md goes with its folder, SKILL.md has no address and extract.py
    // fails, which leaves util.py from the nested folder.
    EXPECT_EQ(listing(*folder), std::vector<std::string>{"scripts/lib/util.py"});
    EXPECT_TRUE(logs.contains("Failed to download skills/pdf-tools/scripts/extract.py: HTTP 404"));
    // A missing SKILL.md is only logged. The folder is kept and returned all the same.
    EXPECT_TRUE(logs.contains("Downloaded 'pdf_tools' but no SKILL.md found"));
}

TEST_F(Downloader, NothingWrittenMeansNoFolder) {
    const auto folder = download("https://github.com/acme/skills/tree/main/skills/missing", "missing");
    EXPECT_FALSE(folder);
    // "direct" is how the log names the attempt without a mirror.
    EXPECT_TRUE(logs.contains("GitHub API via direct failed for acme/skills/skills/missing: HTTP 404"));
    EXPECT_TRUE(logs.contains("No files downloaded for 'missing'"));
    EXPECT_TRUE(logs.contains("No downloader can handle URL: https://github.com/acme/skills/tree/main/skills/missing"));
    EXPECT_FALSE(fs::exists(skills_dir / "missing"));

    // A listing whose every file fails leaves no empty folder behind (it would pass for a broken skill).
    github.set_file("acme", "skills", "main", "docs/SKILL.md", ScriptedReply::text("gone", 404));
    EXPECT_FALSE(download("https://github.com/acme/skills/tree/main/docs", "solo"));
    EXPECT_FALSE(fs::exists(skills_dir / "docs"));
    // Both names are checked: "docs" is the folder's own name in the repository, "solo" the one it
    // would have been renamed to.
    EXPECT_FALSE(fs::exists(skills_dir / "solo"));

    // A file address passes as a GitHub address but cannot be split into a folder, so it fails at
    // parsing.
    EXPECT_FALSE(download("https://github.com/acme/skills/blob/main/README.md", "x"));
    EXPECT_TRUE(logs.contains("Cannot parse GitHub URL: https://github.com/acme/skills/blob/main/README.md"));

    // A manager with no downloader registered has to answer with an empty result too.
    DownloadManager empty;
    EXPECT_FALSE(test::run_async(empty.download(kPdfTree, skills_dir, "pdf_tools")));
    EXPECT_FALSE(download("https://example.com/acme/skills/tree/main/x", "x"));
}

// The first mirror that answers the listing is kept for the rest of the download, file contents
// included.
TEST_F(Downloader, MirrorsAreTriedInOrderAndTheWinnerServesEverything) {
    FakeHttpServer broken, good;
    github.attach_mirror(broken, /*healthy=*/false);
    github.attach_mirror(good);
    auto c = config();
    // One mirror is given without a final slash and one with it. The log lines below show both
    // with a slash.
    c.github_mirrors = {broken.url(), good.url("/")};
    c.github_token = "secret-token";

    ASSERT_TRUE(download(kPdfTree, "pdf_tools", c));
    EXPECT_EQ(listing(skills_dir / "pdf-tools").size(), 4u);
    EXPECT_EQ(broken.request_count(), 1u);  // only the first listing
    EXPECT_EQ(github.api.request_count(), 0u);
    EXPECT_EQ(github.raw.request_count(), 0u);
    // The folder, references, scripts and scripts/lib need a listing each. With the four files
    // that makes eight requests.
    EXPECT_GE(good.request_count(), 8u);  // 3 listings + 4 files
    // The token is configured, yet mirrors must not receive it.
    for (const auto& r : good.requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;
    EXPECT_TRUE(logs.contains("Mirror hit: " + good.url("/")));
    EXPECT_TRUE(logs.contains("GitHub API via " + broken.url("/") + " failed for acme/skills/skills/pdf-tools: HTTP 502"));
}

// The token goes to the API and the raw host only, even when a listing sends the downloader to
// some other host for a file.
TEST_F(Downloader, AllMirrorsDownMeansDirectWithTheTokenOnGitHubOnly) {
    FakeHttpServer broken, foreign;
    github.attach_mirror(broken, /*healthy=*/false);
    foreign.route("/evil.py", [](const auto&) { return ScriptedReply::text("print('x')\n"); });
    auto items = github.listing_items("acme", "skills", "main", "skills/pdf-tools");
    // An extra item whose download address points to another server, next to the regular files on
    // the raw host.
    items.push_back({{"type", "file"}, {"name", "evil.py"}, {"path", "skills/pdf-tools/evil.py"},
                     {"download_url", foreign.url("/evil.py")}});
    github.set_listing("acme", "skills", "skills/pdf-tools", ScriptedReply::json(items));
    auto c = config();
    c.github_mirrors = {broken.url()};
    c.github_token = "secret-token";

    ASSERT_TRUE(download(kPdfTree, "pdf_tools", c));
    // The broken mirror is asked once. After the direct attempt succeeds, the nested listings do
    // not go back to it.
    EXPECT_EQ(broken.request_count(), 1u);
    ASSERT_GE(github.api.request_count(), 3u);
    for (const auto& r : github.api.requests()) EXPECT_EQ(r.header("Authorization"), "token secret-token");
    for (const auto& r : github.raw.requests()) EXPECT_EQ(r.header("Authorization"), "token secret-token");
    for (const auto& r : broken.requests()) EXPECT_FALSE(r.header("Authorization"));
    // The file is still fetched from there, only without the header. The assertion also guards the
    // index in the next line.
    ASSERT_EQ(foreign.request_count(), 1u);
    EXPECT_FALSE(foreign.requests()[0].header("Authorization"));
}

TEST_F(Downloader, HostileNamesNeverLeaveTheSkillsFolder) {
    // Item names and paths from the reply.
    nlohmann::json items = nlohmann::json::array();
    auto file = [&](const std::string& name, const std::string& path) {
        // Every item points at a raw file that exists, so one that is missing afterwards was
        // refused for its name or path and not lost to a failed request.
        items.push_back({{"type", "file"}, {"name", name}, {"path", path},
                         {"download_url", github.raw_url("acme", "skills", "main", "skills/pdf-tools/SKILL.md")}});
    };
    file("../escaped.md", "skills/x/../escaped.md");
    file("..", "skills/x/..");
    file(".", "skills/x/.");
    file("a/b.md", "skills/x/a/b.md");
    file("/tmp/abs.md", "/tmp/abs.md");
    file("a\\b.md", "skills/x/a\\b.md");
    // Here the name is harmless and only the path leads outside. The folder item below does the
    // same for a nested listing.
    file("ok.md", "../../outside/ok.md");
    items.push_back({{"type", "dir"}, {"name", "sub"}, {"path", "../../other-repo"}, {"download_url", nullptr}});
    // Comes last to show that refused items do not end the processing of the list.
    file("SKILL.md", "skills/x/SKILL.md");
    github.set_listing("acme", "skills", "skills/x", ScriptedReply::json(items));

    const auto folder = download("https://github.com/acme/skills/tree/main/skills/x", "x");
    ASSERT_TRUE(folder);
    // Lists the whole home and not just the skills folder, so a file written one level up would
    // show.
    EXPECT_EQ(listing(home()), std::vector<std::string>{"skills/x/SKILL.md"});

    // Skill names that would not be one folder inside the skills folder: refused before any request.
    const auto before = github.api.request_count();
    for (const char* name : {"..", "../../etc", "a/b", "/abs", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(download(kPdfTree, name));
    }
    EXPECT_EQ(github.api.request_count(), before);
    EXPECT_EQ(listing(home()), std::vector<std::string>{"skills/x/SKILL.md"});
}

TEST_F(Downloader, GarbageAndStallsEndTheDownloadWithinItsTimeOut) {
    // The status is 200, so only parsing the body can tell that this is no listing.
    github.set_listing("acme", "skills", "skills/pdf-tools", ScriptedReply::text("<html>rate limited</html>", 200, "text/html"));
    EXPECT_FALSE(download(kPdfTree, "pdf_tools"));
    EXPECT_TRUE(logs.contains("Downloader failed for 'pdf_tools': GitHub contents reply for 'skills/pdf-tools' is not JSON"));

    // A raw file that never answers costs one time-out; the other files still arrive.
    github.set_listing("acme", "skills", "skills/pdf-tools",
                       ScriptedReply::json(github.listing_items("acme", "skills", "main", "skills/pdf-tools")));
    ScriptedReply silent;
    silent.silent = true;
    github.set_file("acme", "skills", "main", "skills/pdf-tools/SKILL.md", silent);
    // The time-out covers every request, the listing's too: short enough that the silent file is cheap,
    // long enough that a loaded machine still answers the listing within it.
    auto c = config();
    c.timeout = std::chrono::milliseconds(1500);
    // Losing SKILL.md to the time-out does not fail the download, because other files were
    // written.
    ASSERT_TRUE(download(kPdfTree, "pdf_tools", c));
    EXPECT_FALSE(fs::exists(skills_dir / "pdf-tools" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(skills_dir / "pdf-tools" / "scripts/extract.py"));
    EXPECT_TRUE(logs.contains("Failed to download skills/pdf-tools/SKILL.md"));
}
