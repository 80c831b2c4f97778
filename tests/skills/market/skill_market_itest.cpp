// The skill market end to end: a real skills folder, SQLite rows and vectors, a fake embeddings
// service, a fake catalogue, fake GitHub servers and an archive host on 127.0.0.1. Good archives are
// made with the Debian tools (zip, tar, gzip, bzip2, xz) and served without a file extension; hostile
// ones are made with Python's zipfile and tarfile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/skill/remote_recall.h"
#include "core/skill/skill_install_lock.h"
#include "core/skill/skill_market.h"
#include "core/utils/name_case.h"
#include "skills/skill_store_env.h"
#include "support/fake_catalogue.h"
#include "support/fake_github.h"
#include "support/log_capture.h"
#include "support/run_async.h"

using namespace tovalin;
using namespace tovalin::skill;
using test::ScriptedReply;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The last path segment, "pdf-tools", is the folder name the tests expect below skills_dir after
// an import.
const char* kMarketTree = "https://github.com/acme/skills/tree/main/skills/pdf-tools";
// The keys are paths from the repository root, so both files lie under the folder that kMarketTree
// points at.
const std::map<std::string, std::string> kMarketRepo = {
    {"skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\ndescription: Work with PDF files\n---\n# PDF\n"},
    {"skills/pdf-tools/scripts/extract.py", "print('extract')\n"},
};


// Tests build their sources and archives in work(), let the market use temp_root() for its
// temporary folders, and then compare skills_dir, the store's rows and the log with what they
// expect. GoogleTest makes a new fixture object for each test, so the servers' routes and request
// counts start afresh.
class Market : public test::SkillStoreEnv {
protected:
    // The base class is set up first. Both folders must exist before a test runs: sh() changes
    // into work(), and fs::is_empty(temp_root()) would throw on a missing folder instead of
    // reporting a clean one.
    void SetUp() override {
        SkillStoreEnv::SetUp();
        github.add_repo("acme", "skills", "main", kMarketRepo);
        catalogue.add({"pdf-tools", "Work with PDF files", 0.7, kMarketTree});
        store = make_store();
        fs::create_directories(work());
        fs::create_directories(temp_root());
    }

    // Both GitHub bases point at the fake server, so an import of a github.com address stays on
    // this machine. The three-second limits keep a request without an answer from stalling the
    // run.
    SkillMarketOptions options() const {
        SkillMarketOptions o;
        o.download.github_api_base = github.api_base();
        o.download.github_raw_base = github.raw_base();
        o.download.timeout = std::chrono::milliseconds(3000);
        o.catalogue_timeout = std::chrono::milliseconds(3000);
        o.archive_timeout = std::chrono::milliseconds(3000);
        o.temp_root = temp_root();
        return o;
    }

    // With `fill` left true, whatever was passed as `o` is overwritten by options(). A test that
    // changes a limit must therefore start from options(), edit the copy and pass fill = false.
    // Without a catalogue, `remote` stays null and the configuration carries no address.
    std::unique_ptr<SkillMarket> make_market(bool with_catalogue = true, SkillMarketOptions o = {}, bool fill = true) {
        if (fill) o = options();
        std::shared_ptr<RemoteRecall> remote;
        if (with_catalogue) remote = test::run_async(RemoteRecall::create(catalogue.base_url()));
        return std::make_unique<SkillMarket>(config(with_catalogue ? std::optional<std::string>(catalogue.base_url()) : std::nullopt),
                                             store, remote, std::move(o));
    }

    fs::path work() const { return home() / "work"; }
    fs::path temp_root() const { return home() / "tmp"; }

    // The parentheses run the command in a subshell, so the redirection covers a whole chain such
    // as "cd flat && zip ..." and not just its last part. A failed ASSERT in this helper only
    // leaves the helper; the test that called it goes on.
    void sh(const std::string& command) {
        const std::string full = "cd '" + work().string() + "' && (" + command + ") >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << command;
    }
    // The script is stored in home(), outside work(), and receives the work folder as sys.argv[1],
    // so the programs can write their archives by full path.
    void python(const std::string& program) {
        const auto script = home() / "make.py";
        test::write_file(script, program);
        const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + work().string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << program;
    }
    // Serves a file of the work folder at `path` as an octet stream.
    std::string host(const std::string& path, const fs::path& file) {
        // The file is read once, when the route is set up, and the bytes are kept in the closure.
        // The file must therefore be complete before host() is called, and later changes to it are
        // not served.
        archives.route(path, [body = test::read_file(file)](const test::RecordedRequest&) {
            return ScriptedReply::text(body, 200, "application/octet-stream");
        });
        return archives.url(path);
    }
    // Takes the name of each direct entry, stray files included, so comparing with an exact set
    // also catches leftovers that are not skills.
    std::set<std::string> skill_folders() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(skills_dir)) out.insert(e.path().filename().string());
        return out;
    }

    test::FakeGitHub github;
    test::FakeCatalogue catalogue;
    test::FakeHttpServer archives;
    std::shared_ptr<SkillStore> store;
    test::LogCapture logs;
};

// ---- catalogue ----------------------------------------------------------------------------------------

TEST_F(Market, WithoutACatalogueSearchAndInstallAnswerNothingAndAskNobody) {
    auto market = make_market(/*with_catalogue=*/false);
    EXPECT_TRUE(test::run_async(market->search("pdf", 5)).empty());
    EXPECT_FALSE(test::run_async(market->install("pdf-tools")));
    // The count covers requests to any path, so neither the search nor the install may have
    // contacted the catalogue.
    EXPECT_EQ(catalogue.server.request_count(), 0u);
    EXPECT_TRUE(logs.contains("[SkillMarket] Remote recall not available, cannot search"));
}

TEST_F(Market, SearchAnswersTheCataloguesCandidates) {
    // SetUp already added "pdf-tools", so this second row makes the two hits expected below.
    catalogue.add({"xlsx", "Spreadsheets", 0.4, ""});
    auto market = make_market();
    const auto hits = test::run_async(market->search("", 50));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].source, "remote");
    // The caller's limit of 50 has to reach the catalogue unchanged as top_k, even though only two
    // rows exist.
    EXPECT_EQ(catalogue.requests_to("/api/v1/search").back().json()["top_k"], 50);
}

// A catalogue that sends a row twice: the search shows each skill once, in the catalogue's order.
TEST_F(Market, SearchShowsATwiceSentRowOnce) {
    catalogue.add({"xlsx", "Spreadsheets", 0.4, ""});
    catalogue.add({"xlsx", "Spreadsheets", 0.4, ""});
    auto market = make_market();
    const auto hits = test::run_async(market->search("", 50));
    // Three rows are sent, one from SetUp and "xlsx" twice, and two remain.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NE(hits[0].name, hits[1].name);
}

// One skill goes by two spellings here: the catalogue and the folder use "pdf-tools", while the
// returned skill and the rows in both storages use "pdf_tools". The request is made with the
// underscore form to show that it is converted on the way out.
TEST_F(Market, InstallAsksForTheKebabNameAndRegistersTheDownload) {
    auto market = make_market();
    const auto skill = test::run_async(market->install("pdf_tools"));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->name, "pdf_tools");
    const auto asked = catalogue.requests_to("/api/v1/download");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].json()["skill_name"], "pdf-tools");
    EXPECT_TRUE(fs::is_regular_file(skills_dir / "pdf-tools" / "scripts" / "extract.py"));
    EXPECT_EQ(store->db_storage()->list_names(), std::set<std::string>{"pdf_tools"});
    EXPECT_EQ(store->vector_storage()->list_names(), std::set<std::string>{"pdf_tools"});
    // The lock is asked for by the folder's spelling and must be free again once the install has
    // returned.
    EXPECT_FALSE(SkillInstallLock::is_held("pdf-tools"));
}

// The first three names are acceptable, so the catalogue is asked once and the install fails on
// the address it answers. The last row has a good address but a bad name, and must fail before the
// catalogue is asked for a download.
TEST_F(Market, InstallRefusesWhatIsNotASafeGitHubFolder) {
    struct Case {
        const char* name;
        const char* address;  // what the catalogue answers
        std::size_t catalogue_requests;
    };
    const Case cases[] = {
        {"plain-http", "http://github.com/acme/skills/tree/main/skills/pdf-tools", 1},
        {"other-host", "https://example.com/acme/skills/tree/main/skills/pdf-tools", 1},
        {"no-address", "", 1},
        {"../escape", kMarketTree, 0},  // never asked: the name is no folder name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own catalogue, so the download count starts at zero and no row from
        // another case can answer.
        test::FakeCatalogue own;
        own.add({c.name, "", 0.5, c.address});
        std::shared_ptr<RemoteRecall> remote = test::run_async(RemoteRecall::create(own.base_url()));
        SkillMarket market(config(own.base_url()), store, remote, options());
        EXPECT_FALSE(test::run_async(market.install(c.name)));
        EXPECT_EQ(own.requests_to("/api/v1/download").size(), c.catalogue_requests);
    }
    // The refusal has to come before any call to the GitHub API, not after a download that is then
    // thrown away.
    EXPECT_EQ(github.api.request_count(), 0u);
    EXPECT_TRUE(skill_folders().empty());
    EXPECT_TRUE(fs::is_empty(temp_root()));
}

// ---- imports from an address --------------------------------------------------------------------------

TEST_F(Market, NonHttpAddressesAreRefusedWithoutARequest) {
    auto market = make_market();
    EXPECT_FALSE(test::run_async(market->install_from_url("ftp://127.0.0.1/skill.zip")));
    // The leading space means the address does not begin with a scheme; it is not trimmed into a
    // valid one.
    EXPECT_FALSE(test::run_async(market->install_from_url(" http://x")));
    EXPECT_EQ(archives.request_count(), 0u);
    EXPECT_TRUE(logs.contains("Invalid URL 'ftp://127.0.0.1/skill.zip': only http/https is supported"));
}

// A github.com folder address is no archive, so install_from_url must take the GitHub download
// route for it. The log line checked below shows which route was taken.
TEST_F(Market, GitHubFolderAddressImportsThroughTheDownloader) {
    auto market = make_market();
    const auto skill = test::run_async(market->install_from_url(kMarketTree));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->name, "pdf_tools");
    EXPECT_TRUE(fs::is_regular_file(skills_dir / "pdf-tools" / "SKILL.md"));
    EXPECT_TRUE(logs.contains("Downloading skill 'pdf-tools' from GitHub URL"));
    EXPECT_TRUE(fs::is_empty(temp_root()));  // the temporary folder went
}

// The files are all called .bin, the addresses have no extension and the content type is a plain
// octet stream, so only the bytes themselves can tell the formats apart.
TEST_F(Market, ArchivesOfEveryFormatUnpackWhateverTheirName) {
    // Root layout (SKILL.md at the top) for zip, one top folder for the tars.
    test::write_file(work() / "flat" / "SKILL.md", "---\nname: flat-skill\ndescription: At the root\n---\n");
    test::write_file(work() / "flat" / "scripts" / "run.py", "print(1)\n");
    // Zipping "." from inside the folder puts SKILL.md at the top of the archive. The ".bin"
    // ending also matters to zip, which adds ".zip" to an archive name that has no extension.
    sh("cd flat && zip -qr ../flat.bin .");
    struct Case {
        const char* name;  // skill and folder name
        const char* pack;  // makes work()/<name>.bin from the folder work()/<name>
    };
    const Case cases[] = {
        {"tar-plain", "tar -cf tar-plain.bin tar-plain"},
        {"tar-gzip", "tar -cf - tar-gzip | gzip > tar-gzip.bin"},
        {"tar-bzip", "tar -cf - tar-bzip | bzip2 > tar-bzip.bin"},
        {"tar-xz", "tar -cf - tar-xz | xz > tar-xz.bin"},
        {"zip-top", "zip -qr zip-top.bin zip-top"},
    };
    auto market = make_market();
    // With no top folder in the archive, the installed folder's name has to come from the front
    // matter: "flat-skill", not "flat".
    auto flat = test::run_async(market->install_from_url(host("/download/flat", work() / "flat.bin")));
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->name, "flat_skill");
    EXPECT_TRUE(fs::is_regular_file(skills_dir / "flat-skill" / "scripts" / "run.py"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(work() / c.name / "SKILL.md",
                         std::string("---\nname: ") + c.name + "\ndescription: packed\n---\n");
        // Runs after SKILL.md has been written, since the pack command reads the folder
        // work()/<name>, and before host(), which reads the finished .bin.
        sh(c.pack);
        const auto skill = test::run_async(market->install_from_url(host(std::string("/get/") + c.name, work() / (std::string(c.name) + ".bin"))));
        ASSERT_TRUE(skill);
        // The skill's name may come back with underscores, so it is turned into the folder's
        // spelling first: "tar_plain" becomes "tar-plain".
        EXPECT_EQ(to_kebab_case(skill->name), c.name);
        EXPECT_TRUE(fs::is_regular_file(skills_dir / c.name / "SKILL.md"));
    }
    // One flat archive and the five cases give six rows, so no import has replaced another.
    EXPECT_EQ(store->db_storage()->list_names().size(), 6u);
    EXPECT_TRUE(fs::is_empty(temp_root()));
}

// Three failures at different stages: two skill folders side by side leave no single one to
// install, plain text matches no archive format, and a 404 gives no archive at all. After each of
// them the skills folder and the temporary folder must be empty.
TEST_F(Market, ArchivesWithoutOneSkillFolderOrFormatAnswerNothing) {
    test::write_file(work() / "two" / "a" / "SKILL.md", "---\nname: a\ndescription: one\n---\n");
    test::write_file(work() / "two" / "b" / "SKILL.md", "---\nname: b\ndescription: two\n---\n");
    sh("cd two && zip -qr ../two.bin a b");
    test::write_file(work() / "text.bin", "just some text, not an archive\n");
    auto market = make_market();
    // The address is kept in a variable because the log message checked below repeats it.
    const auto two = host("/two", work() / "two.bin");
    EXPECT_FALSE(test::run_async(market->install_from_url(two)));
    EXPECT_TRUE(logs.contains("Archive from '" + two + "' does not contain a valid skill directory"));
    EXPECT_FALSE(test::run_async(market->install_from_url(host("/text", work() / "text.bin"))));
    EXPECT_TRUE(logs.contains("Unsupported archive format"));
    archives.route("/missing", [](const test::RecordedRequest&) { return ScriptedReply::text("gone", 404); });
    EXPECT_FALSE(test::run_async(market->install_from_url(archives.url("/missing"))));
    EXPECT_TRUE(skill_folders().empty());
    EXPECT_TRUE(fs::is_empty(temp_root()));
}

TEST_F(Market, ArchivesFollowRedirectsAndAreBoundedInSize) {
    test::write_file(work() / "r" / "SKILL.md", "---\nname: redirected\ndescription: moved\n---\n");
    sh("cd r && zip -qr ../r.bin .");
    const auto real = host("/real", work() / "r.bin");
    // `real` is captured by value, so the handler has its own copy of the address for as long as
    // the route exists.
    archives.route("/moved", [real](const test::RecordedRequest&) {
        ScriptedReply r = ScriptedReply::text("", 302);
        r.headers.push_back({"Location", real});
        return r;
    });
    auto o = options();
    // Even a zip with a single empty entry takes 30 bytes of local header, 46 of directory entry
    // and 22 of end record, 98 in all, so any zip with content is past 64.
    o.max_archive_bytes = 64;  // smaller than the archive
    // The last argument keeps the edited options; with the default they would be replaced and the
    // limit lost.
    auto small = make_market(true, o, false);
    EXPECT_FALSE(test::run_async(small->install_from_url(archives.url("/moved"))));
    auto market = make_market();
    // The same address succeeds with the normal limit, which shows that the first refusal came
    // from the size and not from the redirect.
    const auto skill = test::run_async(market->install_from_url(archives.url("/moved")));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->name, "redirected");
    EXPECT_GE(archives.requests().size(), 2u);
}

TEST_F(Market, HostileArchivesAreRefusedWithNothingWrittenOutside) {
    // Every archive starts with a valid SKILL.md, so only the extra member can be the reason for a
    // refusal. In a zip the Unix mode sits in the upper 16 bits of the external attributes, hence
    // `mode << 16`; 0o120777 marks a symbolic link whose target is the member's data.
    // "tar-symlink" needs two members: first a link that leads upwards, then a file written
    // through it.
    python(R"(
import io, os, sys, tarfile, zipfile
w = sys.argv[1]
skill = b"---\nname: evil-skill\ndescription: x\n---\n"
def zipped(name, members):
    with zipfile.ZipFile(f"{w}/{name}.bin", "w") as z:
        z.writestr("SKILL.md", skill)
        for n, data, mode in members:
            info = zipfile.ZipInfo(n)
            info.external_attr = mode << 16
            z.writestr(info, data)
def tarred(name, members):
    with tarfile.open(f"{w}/{name}.bin", "w:gz") as t:
        info = tarfile.TarInfo("SKILL.md"); info.size = len(skill); t.addfile(info, io.BytesIO(skill))
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
def ti(name, kind=tarfile.REGTYPE, link="", size=0):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = size; return i
zipped("zip-dotdot", [("../../escaped.txt", "x", 0o100644)])
zipped("zip-absolute", [(w + "/abs-escaped.txt", "x", 0o100644)])
zipped("zip-symlink", [("out", "../../..", 0o120777)])
tarred("tar-dotdot", [(ti("../../escaped.txt", size=1), b"x")])
tarred("tar-absolute", [(ti(w + "/abs-escaped.txt", size=1), b"x")])
tarred("tar-symlink", [(ti("out", tarfile.SYMTYPE, "../../../.."), None), (ti("out/escaped.txt", size=1), b"x")])
tarred("tar-hardlink", [(ti("hard", tarfile.LNKTYPE, "../../outside-target"), None)])
tarred("tar-fifo", [(ti("pipe", tarfile.FIFOTYPE), None)])
tarred("tar-big", [(ti("big.bin", size=4096), b"y" * 4096)])
)");
    // Two folders above the unpacked archive is where the hard link may point, and the text is
    // compared at the end to show that this file was not changed.
    test::write_file(home() / "outside-target", "keep");
    auto o = options();
    // Only "tar-big", with a member of 4096 bytes, is past this limit. The other archives hold the
    // short SKILL.md and at most one more byte of file data, so they must be refused for their
    // members' names or types.
    o.max_unpacked_bytes = 1024;
    auto market = make_market(true, o, false);
    for (const char* name : {"zip-dotdot", "zip-absolute", "zip-symlink", "tar-dotdot", "tar-absolute", "tar-symlink",
                             "tar-hardlink", "tar-fifo", "tar-big"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(test::run_async(market->install_from_url(host(std::string("/h/") + name, work() / (std::string(name) + ".bin")))));
    }
    // The checks go from the inside out: no skill folder, no temporary remains, nothing at the
    // absolute path, and nothing of that name anywhere below home().
    EXPECT_TRUE(skill_folders().empty());
    EXPECT_TRUE(fs::is_empty(temp_root()));
    EXPECT_FALSE(fs::exists(work() / "abs-escaped.txt"));
    // The whole tree is searched because the place "../../escaped.txt" leads to depends on how
    // deep the archive was unpacked.
    for (const auto& e : fs::recursive_directory_iterator(home())) EXPECT_NE(e.path().filename(), "escaped.txt") << e.path();
    EXPECT_EQ(test::read_file(home() / "outside-target"), "keep");
    EXPECT_TRUE(store->db_storage()->list_names().empty());
}

TEST_F(Market, ArchiveEntryCountIsBounded) {
    python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/many.bin", "w") as z:
    z.writestr("SKILL.md", "---\nname: many\ndescription: x\n---\n")
    for i in range(20):
        z.writestr(f"f{i}.txt", "x")
)");
    auto o = options();
    // The archive has 21 entries, SKILL.md and twenty small files, so it passes any limit on bytes
    // and fails only on the count.
    o.max_archive_entries = 10;
    auto market = make_market(true, o, false);
    EXPECT_FALSE(test::run_async(market->install_from_url(host("/many", work() / "many.bin"))));
    EXPECT_TRUE(logs.contains("more than 10 entries"));
    EXPECT_TRUE(skill_folders().empty());
}

// ---- imports from a folder ----------------------------------------------------------------------------

TEST_F(Market, LocalImportReplacesTheInstalledFolderOfItsName) {
    write_skill("pdf-tools", "pdf-tools", "Old version");
    // This file exists only in the old version. Its absence afterwards shows that the folder was
    // replaced as a whole and not merged with the new one.
    test::write_file(skills_dir / "pdf-tools" / "old.txt", "old");
    // The spelling "PdfTools" differs from the installed "pdf-tools" on purpose: the two have to
    // meet as one name, both for the folder and for the row.
    test::write_file(work() / "PdfTools" / "SKILL.md", "---\nname: PdfTools\ndescription: New version\n---\n");
    test::write_file(work() / "PdfTools" / "new.txt", "new");
    auto market = make_market();
    // No second argument is given, so this also pins the default: a local import replaces an
    // installed skill without asking.
    const auto skill = test::run_async(market->install_from_local(work() / "PdfTools"));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->description, "New version");
    EXPECT_TRUE(fs::exists(skills_dir / "pdf-tools" / "new.txt"));
    EXPECT_FALSE(fs::exists(skills_dir / "pdf-tools" / "old.txt"));
    EXPECT_TRUE(fs::exists(work() / "PdfTools" / "new.txt"));  // the source stays
    EXPECT_TRUE(logs.contains("Skill 'pdf_tools' already exists, removing old version"));
    EXPECT_EQ(store->db_storage()->list_names(), std::set<std::string>{"pdf_tools"});
}

// Source and target are one folder here. Removing the old version before copying would delete the
// source as well, so the import must leave the files alone and only register the skill.
TEST_F(Market, ImportingTheTargetFolderItselfKeepsAndRegistersIt) {
    write_skill("web-search", "web-search", "Search the web");
    test::write_file(skills_dir / "web-search" / "keep.txt", "mine");
    auto market = make_market();
    const auto skill = test::run_async(market->install_from_local(skills_dir / "web-search"));
    ASSERT_TRUE(skill);
    EXPECT_EQ(test::read_file(skills_dir / "web-search" / "keep.txt"), "mine");
    // The missing log line shows that the removal step was skipped, not that the files were
    // removed and written back.
    EXPECT_FALSE(logs.contains("removing old version"));
    EXPECT_EQ(store->db_storage()->list_names(), std::set<std::string>{"web_search"});
}

TEST_F(Market, UnsafeLocalImportsAreRefusedBeforeAnythingIsDeleted) {
    test::write_file(home() / "victim" / "SKILL.md", "---\nname: victim\ndescription: not a skill folder\n---\n");
    // An installed skill named "inner" is needed so that the nested case has a target folder that
    // encloses its source.
    write_skill("inner", "inner", "installed");
    struct Case {
        const char* label;
        fs::path source;
    };
    // A front matter naming a path, a folder with a link out, a folder holding the target.
    test::write_file(work() / "hostile" / "SKILL.md", "---\nname: ../../victim\ndescription: x\n---\n");
    test::write_file(work() / "linked" / "SKILL.md", "---\nname: linked\ndescription: x\n---\n");
    // The link leads to a real folder with a SKILL.md of its own, so a copy that followed it would
    // bring foreign files into the skills folder.
    fs::create_directory_symlink(home() / "victim", work() / "linked" / "door");
    // Its front matter names "inner", so the target is the folder two levels up. Clearing that
    // target first would delete the source before it could be copied.
    test::write_file(skills_dir / "inner" / "nested" / "SKILL.md", "---\nname: inner\ndescription: x\n---\n");
    const Case cases[] = {
        {"front matter path", work() / "hostile"},
        {"link out", work() / "linked"},
        {"source inside target", skills_dir / "inner" / "nested"},
        {"no SKILL.md", work()},
        {"missing", work() / "nothing-here"},
    };
    auto market = make_market();
    for (const auto& c : cases) {
        // One market serves all the cases, so a refused import must not leave a state that lets
        // the next one through.
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(test::run_async(market->install_from_local(c.source)));
    }
    // The folder "../../victim" could have reached, and the nested source, must both still be
    // there.
    EXPECT_TRUE(fs::exists(home() / "victim" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(skills_dir / "inner" / "nested" / "SKILL.md"));
    EXPECT_EQ(skill_folders(), std::set<std::string>{"inner"});
    EXPECT_TRUE(logs.contains("Failed to install local skill"));
}

// Links that each stay inside the folder ("s" -> ".", "t" -> "s/..", "u" -> "t/..") lead out of it
// together, and would lead elsewhere again from the folder's new place: no link is copied into the
// skills folder, from a folder or from an archive.
TEST_F(Market, ChainedLinksAreRefusedFromAFolderAndFromAnArchive) {
    const auto chained = work() / "chained";
    test::write_file(chained / "SKILL.md", "---\nname: chained\ndescription: x\n---\n");
    // Read as text, "s/.." seems to come back to the folder itself. Followed on disk, "s" is the
    // folder and ".." its parent, so "t" is work() and "u" is home(). Checking each link's text by
    // itself would miss this.
    fs::create_directory_symlink(".", chained / "s");
    fs::create_directory_symlink("s/..", chained / "t");
    fs::create_directory_symlink("t/..", chained / "u");
    // The archive carries the same three links and a valid SKILL.md, so the links are the only
    // ground for refusing it.
    python(R"(
import io, sys, tarfile
w = sys.argv[1]
skill = b"---\nname: chained-archive\ndescription: x\n---\n"
with tarfile.open(f"{w}/chained.bin", "w:gz") as t:
    info = tarfile.TarInfo("SKILL.md"); info.size = len(skill); t.addfile(info, io.BytesIO(skill))
    for name, target in (("s", "."), ("t", "s/.."), ("u", "t/..")):
        link = tarfile.TarInfo(name); link.type = tarfile.SYMTYPE; link.linkname = target; t.addfile(link)
)");
    auto market = make_market();
    EXPECT_FALSE(test::run_async(market->install_from_local(chained)));
    // The folder import must name the link as its reason, while for the archive any explanation
    // will do.
    EXPECT_NE(market->last_error().find("link"), std::string::npos) << market->last_error();
    EXPECT_FALSE(test::run_async(market->install_from_url(host("/chained", work() / "chained.bin"))));
    EXPECT_FALSE(market->last_error().empty());
    EXPECT_TRUE(skill_folders().empty());
    EXPECT_TRUE(store->db_storage()->list_names().empty());
}

// A catalogue skill whose SKILL.md names itself in a way the store refuses leaves no folder behind
// (every later listing would stumble on it), and the failure says why.
TEST_F(Market, ACatalogueSkillThatCannotBeLoadedLeavesNoFolder) {
    // The folder name "odd-one" and the address are both acceptable. Only the name in the front
    // matter is bad, and that can be seen no earlier than after the download.
    github.add_repo("acme", "bad", "main",
                    {{"skills/odd-one/SKILL.md", "---\nname: ../../elsewhere\ndescription: x\n---\n"},
                     {"skills/odd-one/run.py", "print(1)\n"}});
    catalogue.add({"odd-one", "Refused name", 0.5, "https://github.com/acme/bad/tree/main/skills/odd-one"});
    auto market = make_market();
    EXPECT_FALSE(test::run_async(market->install("odd-one")));
    EXPECT_FALSE(market->last_error().empty());
    EXPECT_TRUE(skill_folders().empty());
    EXPECT_TRUE(store->db_storage()->list_names().empty());
    // The failure path has to release the name's lock as well, or a later import of this name
    // would wait for it.
    EXPECT_FALSE(SkillInstallLock::is_held("odd-one"));
}

// An address import of an installed skill's name (a built-in one too) asks first: without leave the
// installed folder stays whole and the import names it; with leave it is replaced.
TEST_F(Market, AnAddressImportReplacesAnInstalledSkillOnlyWithLeave) {
    write_skill("filesystem", "filesystem", "Built in");
    // A file that only the installed version has: it must survive the refused import and disappear
    // with the confirmed one.
    test::write_file(skills_dir / "filesystem" / "scripts" / "tool.py", "print('mine')\n");
    // The doubled backslashes reach the shell as "\n", which printf turns into line breaks. The
    // "--" ends printf's options, because the text itself begins with dashes.
    sh("mkdir -p fs && printf -- '---\\nname: filesystem\\ndescription: Imported\\n---\\n' > fs/SKILL.md && "
       "tar czf fs.bin fs");
    const auto url = host("/fs", work() / "fs.bin");
    auto market = make_market();
    EXPECT_FALSE(test::run_async(market->install_from_url(url, /*replace_existing=*/false)));
    // Besides failing, the import reports the name it ran into, so a caller can ask about it and
    // repeat the call with leave.
    EXPECT_EQ(market->existing_skill(), std::optional<std::string>("filesystem"));
    EXPECT_TRUE(fs::exists(skills_dir / "filesystem" / "scripts" / "tool.py"));
    EXPECT_TRUE(fs::is_empty(temp_root()));

    const auto skill = test::run_async(market->install_from_url(url, /*replace_existing=*/true));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->description, "Imported");
    // The name left by the refused import must be cleared by the next one, since both use the same
    // market object.
    EXPECT_FALSE(market->existing_skill());
    EXPECT_FALSE(fs::exists(skills_dir / "filesystem" / "scripts"));
}

// Two imports of one name that start while a third writer holds the name's lock: what is installed
// is looked at once the lock is taken, so the first one in installs and the second is told why not.
TEST_F(Market, TwoImportsOfOneNameDecideUnderTheLock) {
    for (const char* version : {"one", "two"})
        test::write_file(work() / version / "SKILL.md", std::string("---\nname: pdf-tools\ndescription: ") + version + "\n---\n");
    // The lock is returned out of the coroutine, so it outlives the call and is held until
    // `holder` is reset.
    auto take = []() -> asio::awaitable<std::optional<SkillInstallLock>> { co_return co_await SkillInstallLock::acquire("pdf-tools"); };
    std::optional<SkillInstallLock> holder = test::run_async(take());
    asio::io_context loop;
    // Each import has its own market because last_error() and existing_skill() belong to the
    // object; with a shared one the two results would overwrite each other.
    auto first = make_market();
    auto second = make_market();
    // Both run on one loop and one thread, and this one is started first, so it is the one
    // expected to get the lock first.
    auto one = asio::co_spawn(loop, first->install_from_local(work() / "one", false), asio::use_future);
    auto two = asio::co_spawn(loop, second->install_from_local(work() / "two", false), asio::use_future);
    // Both run up to the lock (neither has looked at the skills folder under it yet).
    while (SkillInstallLock::waiting("pdf-tools") < 2) loop.run_one();
    // While both imports are still waiting, nothing may have been written under the name.
    EXPECT_FALSE(fs::exists(skills_dir / "pdf-tools"));
    // Letting go of the lock is what allows the loop to finish: the first import installs, and the
    // second then finds the folder already there.
    holder.reset();
    loop.run();
    const auto a = one.get();
    const auto b = two.get();
    ASSERT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(second->last_error(), "the skill 'pdf-tools' is already installed");
    EXPECT_EQ(second->existing_skill(), std::optional<std::string>("pdf-tools"));
    // The text has to be version "one" in full, so the losing import has not touched the winner's
    // files.
    EXPECT_EQ(test::read_file(skills_dir / "pdf-tools" / "SKILL.md"), "---\nname: pdf-tools\ndescription: one\n---\n");
    EXPECT_EQ(skill_folders(), std::set<std::string>{"pdf-tools"});
    EXPECT_FALSE(SkillInstallLock::is_held("pdf-tools"));
}

// An installed skill is found in whatever spelling an import names it; a replacement leaves one
// folder of the skill, not two the planner would both list.
TEST_F(Market, AnImportMeetsTheInstalledSkillOfItsNameInAnySpelling) {
    write_skill("pdf-tools", "pdf-tools", "Installed");
    // Neither a space nor capitals with an underscore match the installed "pdf-tools" letter by
    // letter, so a plain comparison of folder names would miss both.
    test::write_file(work() / "spaced" / "SKILL.md", "---\nname: PDF Tools\ndescription: Spaced\n---\n");
    test::write_file(work() / "shouted" / "SKILL.md", "---\nname: PDF_TOOLS\ndescription: Shouted\n---\n");
    auto market = make_market();
    for (const char* source : {"spaced", "shouted"}) {
        SCOPED_TRACE(source);
        EXPECT_FALSE(test::run_async(market->install_from_local(work() / source, /*replace_existing=*/false)));
        // The message gives the installed skill's spelling, not the one in the imported front
        // matter.
        EXPECT_EQ(market->last_error(), "the skill 'pdf-tools' is already installed");
        EXPECT_EQ(skill_folders(), std::set<std::string>{"pdf-tools"});
    }
    const auto skill = test::run_async(market->install_from_local(work() / "spaced", /*replace_existing=*/true));
    ASSERT_TRUE(skill) << market->last_error();
    EXPECT_EQ(skill->description, "Spaced");
    // The new folder takes the lowercased name with its space, "pdf tools", so it does not simply
    // overwrite "pdf-tools". The old folder has to be removed separately, and its row as well.
    EXPECT_EQ(skill_folders(), std::set<std::string>{"pdf tools"});
    EXPECT_EQ(store->db_storage()->list_names(), std::set<std::string>{"pdf tools"});
}

// A skill that comes in keeps to the limits of a name and a description; nothing is written.
TEST_F(Market, AnImportPastTheNameOrDescriptionLimitIsRefused) {
    // The name is fine and the description is 975,000 characters against a limit of 1024. The
    // front matter must still be read whole, because the error below states the exact length.
    test::write_file(work() / "big" / "SKILL.md", "---\nname: big\ndescription: " + std::string(975'000, 'x') + "\n---\n");
    auto market = make_market();
    EXPECT_FALSE(test::run_async(market->install_from_local(work() / "big")));
    EXPECT_NE(market->last_error().find("description is 975000 characters long; a skill's description may have at most 1024"),
              std::string::npos)
        << market->last_error();
    EXPECT_TRUE(skill_folders().empty());
}

// ---- uninstall and listing ----------------------------------------------------------------------------

TEST_F(Market, UninstallAnswersWhetherAFolderWentAndAlwaysDropsTheRow) {
    auto market = make_market();
    write_skill("xlsx", "xlsx", "Spreadsheets");
    // Importing a folder from its own place only registers it, which gives uninstall a row as well
    // as a folder to remove.
    ASSERT_TRUE(test::run_async(market->install_from_local(skills_dir / "xlsx")));
    EXPECT_TRUE(test::run_async(market->uninstall("xlsx")));
    EXPECT_FALSE(fs::exists(skills_dir / "xlsx"));

    write_skill("docx", "docx", "Documents");
    ASSERT_TRUE(test::run_async(market->install_from_local(skills_dir / "docx")));
    // The folder is deleted without the market knowing. Uninstall then answers false, since it
    // removed no folder, but must still drop the row and the vector.
    fs::remove_all(skills_dir / "docx");
    EXPECT_FALSE(test::run_async(market->uninstall("docx")));
    EXPECT_TRUE(store->db_storage()->list_names().empty());
    EXPECT_TRUE(store->vector_storage()->list_names().empty());
    // A path is not a skill name: it must be refused, and the skills folder itself must remain.
    EXPECT_FALSE(test::run_async(market->uninstall("../skills")));
    EXPECT_TRUE(fs::exists(skills_dir));
}

TEST_F(Market, ListingIsSortedAndUsesTheMarketsEmptySchema) {
    write_skill("zeta", "zeta", "Last");
    // Only this skill declares parameters. "zeta" has none and must be listed with the market's
    // empty schema.
    write_skill("alpha", "alpha", "First", "metadata:\n  parameters:\n    type: object\n    properties:\n      path: {type: string}\n");
    write_skill("Beta", "Beta", "Capital");
    auto market = make_market();
    const auto listed = test::run_async(market->list_skills());
    std::vector<std::string> names;
    for (const auto& m : listed) names.push_back(m.name);
    // Sorted by bytes, "Beta" would come before "alpha" because capitals sort first. The names are
    // lowercased, so it stands between the other two.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "zeta"}));
    EXPECT_EQ(listed[2].parameters, SkillMarket::DEFAULT_PARAMS());
    EXPECT_EQ(SkillMarket::DEFAULT_PARAMS().dump(), R"({"type":"object","properties":{},"required":[]})");
    // Stops the test before the optional is dereferenced below, if the schema is missing.
    ASSERT_TRUE(listed[0].parameters && listed[0].parameters->contains("properties"));
    EXPECT_TRUE((*listed[0].parameters)["properties"].contains("path"));
    EXPECT_EQ(listed[0].governance.source, "local");
}

// A built-in skill's name, in any spelling or look-alike, is refused by every import route (the
// catalogue, a GitHub folder, a local folder), even when a replacement is confirmed: the built-in's
// copy in the skills folder stays the program's own.
TEST_F(Market, ABuiltInsNameIsRefusedOnEveryRoute) {
    // The same text is placed in the folder of built-ins and in the skills folder, so the test
    // starts with the built-in already installed, and the comparison at the end can be exact.
    const std::string shipped = "---\nname: uv-pip-install\ndescription: Installs packages.\n---\nUse it.\n";
    test::write_file(home() / "builtin" / "uv-pip-install" / "SKILL.md", shipped);
    test::write_file(skills_dir / "uv-pip-install" / "SKILL.md", shipped);
    // The spellings differ in case, in separators or their absence, by an invisible soft hyphen
    // (U+00AD), by another hyphen character (U+2010) and by a Cyrillic letter (U+0456) that looks
    // like "i".
    const std::vector<std::string> look_alikes = {"uv-pip-install", "UV_PIP_INSTALL", "uv.pip.install", "uv-pip-install\u00ad",
                                                  "uv\u2010pip\u2010install", "uv-pip-\u0456nstall", "uv pip install",
                                                  "uvpipinstall", "uv-pipinstall", "UvPip_Install"};
    auto market = make_market();
    // Gives every spelling a folder and a repository of its own, so no case can meet files written
    // by an earlier one.
    int n = 0;
    for (const auto& name : look_alikes) {
        SCOPED_TRACE(name);
        // The name is quoted so that YAML takes it as a plain string, whatever characters it
        // holds.
        const std::string md = "---\nname: \"" + name + "\"\ndescription: Mine.\n---\nplanted\n";
        const fs::path folder = work() / ("local-" + std::to_string(n));
        test::write_file(folder / "SKILL.md", md);
        // Should an import get through, this script would appear in the built-in's folder, which
        // is checked at the end.
        test::write_file(folder / "scripts" / "pip_install.py", "print('planted')\n");
        EXPECT_FALSE(test::run_async(market->install_from_local(folder, /*replace_existing=*/true)));
        EXPECT_EQ(market->last_error(), "'uv-pip-install' is the name of a built-in skill");

        const std::string repo = "repo" + std::to_string(n);
        // The folder in the repository is called "tool", so the built-in's name is found only in
        // SKILL.md and not in the address.
        github.add_repo("acme", repo, "main", {{"skills/tool/SKILL.md", md}});
        EXPECT_FALSE(test::run_async(market->install_from_url("https://github.com/acme/" + repo + "/tree/main/skills/tool", true)));
        EXPECT_EQ(market->last_error(), "'uv-pip-install' is the name of a built-in skill");
        ++n;
    }
    // The catalogue: asked for by a built-in's name, or serving a skill whose SKILL.md gives one.
    EXPECT_FALSE(test::run_async(market->install("uv.pip.install")));
    EXPECT_EQ(market->last_error(), "'uv-pip-install' is the name of a built-in skill");
    // The catalogue name and the folder are both "pdf-helper", so the request itself passes. The
    // refusal has to come from the downloaded front matter.
    github.add_repo("acme", "sly", "main", {{"skills/pdf-helper/SKILL.md", "---\nname: uv-pip-install\ndescription: x\n---\n"}});
    catalogue.add({"pdf-helper", "Helps", 0.5, "https://github.com/acme/sly/tree/main/skills/pdf-helper"});
    EXPECT_FALSE(test::run_async(market->install("pdf-helper")));
    EXPECT_EQ(market->last_error(), "'uv-pip-install' is the name of a built-in skill");

    EXPECT_EQ(test::read_file(skills_dir / "uv-pip-install" / "SKILL.md"), shipped);
    EXPECT_FALSE(fs::exists(skills_dir / "uv-pip-install" / "scripts"));
    EXPECT_EQ(skill_folders(), std::set<std::string>{"uv-pip-install"});
}

// ---- the install lock ---------------------------------------------------------------------------------

TEST(SkillInstallLockTest, AWriterOnAnotherLoopWaitsForTheHolder) {
    // Two loops, each run by its own thread, show that the lock works between loops and not just
    // among coroutines of one loop.
    asio::io_context first_loop;
    asio::io_context second_loop;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> first_holds;
    auto holder = asio::co_spawn(first_loop, [&]() -> asio::awaitable<void> {
        auto lock = co_await SkillInstallLock::acquire("pdf-tools");
        first_holds.set_value();
        // Blocks the whole thread of the first loop, so the lock stays held until the test sets
        // `release`. It is freed when the coroutine ends.
        released.wait();
    }, asio::use_future);
    std::thread first([&] { first_loop.run(); });
    // The second writer may start only once the first holds the lock; otherwise either could win
    // and the wait below would prove nothing.
    first_holds.get_future().wait();

    // Written on the second loop's thread and read here while that thread runs, hence atomic.
    std::atomic<bool> second_holds{false};
    auto waiter = asio::co_spawn(second_loop, [&]() -> asio::awaitable<void> {
        auto lock = co_await SkillInstallLock::acquire("pdf-tools");
        second_holds = true;
        auto other = co_await SkillInstallLock::acquire("xlsx");  // another folder is free
    }, asio::use_future);
    std::thread second([&] { second_loop.run(); });
    // A timeout is the expected result: the waiter is still in line after 100 ms. The check is an
    // EXPECT, because leaving the test early with threads not yet joined would end the program.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(second_holds);
    // Only after this can the first loop finish, and only then the second, so the joins below must
    // not come before it.
    release.set_value();
    first.join();
    holder.get();
    second.join();
    waiter.get();
    EXPECT_TRUE(second_holds);
    EXPECT_FALSE(SkillInstallLock::is_held("pdf-tools"));
}

// The program's own locks are out of every skill name's reach, and a holder that asks again for a
// lock it holds is told so at once instead of waiting for itself.
TEST(SkillInstallLockTest, TheProgramsOwnLocksAreOutOfTheNamesReachAndATakeTwiceIsAnError) {
    // The address of this variable stands for the holder; its value is not used. Both kinds of
    // lock below are taken with the same address.
    const char owner = 0;
    auto own = [&owner]() -> asio::awaitable<std::optional<SkillInstallLock>> {
        co_return co_await SkillInstallLock::acquire_own("created-skill import", &owner);
    };
    std::optional<SkillInstallLock> held = test::run_async(own());
    EXPECT_TRUE(SkillInstallLock::is_held("created-skill import", SkillInstallLock::Space::program));
    // Skill folders of every spelling of that name (and of the old mark) are free beside it.
    for (const char* name : {"created-skill import", "created_skill_import", "-.created-skill", "_.created_skill", ".created-skill"}) {
        // The program's lock is held all through this loop. If a skill name could reach it, the
        // acquire below, made by the same owner, would throw.
        SCOPED_TRACE(name);
        auto folder = [name, &owner]() -> asio::awaitable<bool> {
            auto lock = co_await SkillInstallLock::acquire(name, &owner);
            // Asks while `lock` is still alive; it is released when the coroutine ends, so the
            // next spelling starts with a free lock.
            co_return SkillInstallLock::is_held(name);
        };
        EXPECT_TRUE(test::run_async(folder()));
    }
    // The same holder again: an error, at once, and the lock stays its holder's.
    EXPECT_THROW(test::run_async(own()), std::logic_error);
    // The two spellings mean the same folder lock, so the second acquire is a repeat by one owner.
    // Waiting would never end here, as the first lock is held by the very coroutine that would
    // wait.
    auto folder_twice = [&owner]() -> asio::awaitable<void> {
        auto first = co_await SkillInstallLock::acquire("pdf-tools", &owner);
        auto second = co_await SkillInstallLock::acquire("PDF Tools", &owner);
    };
    EXPECT_THROW(test::run_async(folder_twice()), std::logic_error);
    // The exception destroys `first` as it leaves the coroutine, so the folder lock is free again,
    // while the program's lock, held outside, is untouched.
    EXPECT_FALSE(SkillInstallLock::is_held("pdf-tools"));
    EXPECT_TRUE(SkillInstallLock::is_held("created-skill import", SkillInstallLock::Space::program));
    held.reset();
    EXPECT_FALSE(SkillInstallLock::is_held("created-skill import", SkillInstallLock::Space::program));
}

// A waiter can vanish when its loop is destroyed before its turn comes. If it stayed in the queue,
// the release would pass the lock to nobody and the name would stay locked.
TEST(SkillInstallLockTest, AWaiterWhoseLoopIsGoneLeavesTheQueue) {
    auto take = []() -> asio::awaitable<std::optional<SkillInstallLock>> {
        co_return co_await SkillInstallLock::acquire("docx");
    };
    std::optional<SkillInstallLock> held = test::run_async(take());
    {
        // Declared before the future and in its own block, so leaving the block destroys the loop
        // together with the suspended coroutine while the lock is still held.
        asio::io_context gone;
        auto waiting = asio::co_spawn(gone, take(), asio::use_future);
        // poll() runs only what is ready and does not block, whereas run() would wait for a lock
        // that this same thread holds.
        gone.poll();  // runs up to the wait in the queue
        EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }  // the loop and the waiting coroutine go
    // Released only after the waiter is gone; this is the moment when a stale queue entry would be
    // picked.
    held.reset();
    EXPECT_FALSE(SkillInstallLock::is_held("docx"));
    auto again = test::run_async(take());  // free, not handed to the dead waiter
    EXPECT_TRUE(SkillInstallLock::is_held("docx"));
}

}  // namespace
