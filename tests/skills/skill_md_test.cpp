// SKILL.md reading and writing against real folders, with PyYAML as an independent reader of the
// front matter we write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "core/skill/skill_builder.h"
#include "core/skill/skill_frontmatter.h"
#include "core/skill/skill_loader.h"
#include "core/skill/skill_store.h"
#include "core/utils/name_case.h"
#include "middleware/utils/process_runner.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Shared fixture for the tests that need real files. Each test works below the home() it gets from
// TempHome, with its skills in home()/skills. SkillWriter further down inherits the same helpers.
class SkillMd : public test::TempHome {
protected:
    fs::path skills() const { return home() / "skills"; }
    // Writes the folder's SKILL.md and returns the folder, ready to hand to load_from_dir. Nothing
    // here creates directories, so the tests rely on write_file making missing parents. A second
    // call with the same folder replaces the SKILL.md and leaves other files in place.
    fs::path make(const std::string& folder, const std::string& md) {
        const fs::path dir = skills() / folder;
        test::write_file(dir / "SKILL.md", md);
        return dir;
    }
    // Every file under `dir` with its content, to prove a failed call touched nothing.
    std::map<std::string, std::string> tree(const fs::path& dir) {
        // Keys are paths relative to `dir`, so two snapshots compare equal when the same files
        // hold the same bytes. Directories have no entry of their own: an added empty folder would
        // not show up in the comparison.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = test::read_file(e.path());
        return out;
    }
};

TEST_F(SkillMd, CrlfAndByteOrderMarkReadAsThePlainFile) {
    const std::string lf = "---\nname: csv-report\ndescription: Make CSV reports.\nmetadata:\n  dependencies: [pandas]\n"
                           "allowed-tools: bash\n---\n# CSV\n\nBody line.\n";
    auto crlf = [](std::string text) {
        std::string out;
        // Both branches build a std::string because a literal and a single char have no common
        // type. "a\nb" (3 bytes) comes out as "a\r\nb" (4 bytes).
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // The plain file is loaded first as the reference. The variants below are compared with its
    // fields, so a difference can only come from the byte order mark or the line ends.
    const Skill plain = SkillLoader(skills()).load_from_dir(make("plain", lf), true);
    struct Case { const char* folder; std::string text; };
    const Case cases[] = {{"crlf", crlf(lf)}, {"bom", "\xEF\xBB\xBF" + lf}, {"bom-crlf", "\xEF\xBB\xBF" + crlf(lf)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const Skill s = SkillLoader(skills()).load_from_dir(make(c.folder, c.text), true);
        EXPECT_EQ(s.name, "csv_report");
        EXPECT_EQ(s.description, plain.description);
        EXPECT_EQ(s.dependencies, plain.dependencies);
        EXPECT_EQ(s.allowed_tools, std::vector<std::string>{"bash"});
        // The stored content must equal the LF text exactly: the mark is dropped and each CRLF
        // becomes LF, while the front matter stays part of the content.
        EXPECT_EQ(s.content, lf);
    }
}

TEST_F(SkillMd, ReadsTheFrontMatterKeys) {
    const fs::path dir = make("pdf-processing", R"(---
name: PDFProcessing
description: Work with PDF files.
allowed-tools: read_file   bash
metadata:
  dependencies: [pypdf, numpy, pypdf]
  execution_mode: playbook
  entry_script: main
  required_keys: [SERPER_API_KEY]
  parameters: {type: object, properties: {path: {type: string}}, required: [path]}
  allowed-tools: ["  grep ", "", list_dir]
  extra: ignored
---
# PDF
)");
    test::write_file(dir / "scripts" / "main.py", "print('hi')\n");
    test::write_file(dir / "scripts" / "a.py", "");
    test::write_file(dir / "scripts" / "notes.txt", "not a script");
    test::write_file(dir / "scripts" / "sub" / "deep.py", "x = 1\n");
    test::write_file(dir / "references" / "guide.md", "# Guide\n");
    test::write_file(dir / "references" / "blank.txt", "  \n\t\n");
    test::write_file(dir / "references" / "manual.pdf", "%PDF");
    test::write_file(dir / "references" / "bad.rst", "\xff\xfe");

    Skill s = SkillLoader::load_from_dir(dir);
    EXPECT_EQ(s.name, "pdf_processing");
    EXPECT_EQ(s.description, "Work with PDF files.");
    // The front matter lists pypdf, numpy, pypdf. The loader sorts the list and drops the
    // duplicate, so the expected order differs from the written one.
    EXPECT_EQ(s.dependencies, (std::vector<std::string>{"numpy", "pypdf"}));
    EXPECT_EQ(s.execution_mode, ExecutionMode::PLAYBOOK);
    EXPECT_EQ(s.entry_script, "main");
    EXPECT_EQ(s.required_keys, (std::vector<std::string>{"SERPER_API_KEY"}));
    // The dump is compared as text, so the keys must keep the order of the front matter: type,
    // properties, required.
    EXPECT_EQ(s.parameters->dump(), R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
    // The items are also tidied: "  grep " loses its spaces and the empty string is dropped, while
    // the written order is kept, unlike that of the dependencies.
    EXPECT_EQ(s.allowed_tools, (std::vector<std::string>{"grep", "list_dir"}));  // metadata wins
    // Scripts are the .py files directly in scripts/. notes.txt has the wrong ending and
    // sub/deep.py lies too deep. An empty __init__.py is added to the map although no such file is
    // on disk.
    EXPECT_EQ(s.files, (std::map<std::string, std::string>{{"__init__.py", ""}, {"a.py", ""}, {"main.py", "print('hi')\n"}}));
    // Three of the four references are left out without an error: blank.txt holds just white
    // space, manual.pdf is not taken although its bytes are plain text, and bad.rst is not valid
    // UTF-8. A script with invalid bytes makes the load throw instead, as a later test shows.
    EXPECT_EQ(s.references, (std::map<std::string, std::string>{{"guide.md", "# Guide\n"}}));
    EXPECT_EQ(s.content, test::read_file(dir / "SKILL.md"));
    EXPECT_EQ(s.source_dir, dir.string());
    EXPECT_EQ(s.version, 0);

    // With false as the second argument the scripts and references are not loaded, and both maps
    // stay empty although the folder has files for them.
    Skill shallow = SkillLoader::load_from_dir(dir, false);
    EXPECT_TRUE(shallow.files.empty());
    EXPECT_TRUE(shallow.references.empty());
}

TEST_F(SkillMd, FallsBackToTheFolderNameAndTopLevelTools) {
    // There is no name, so the folder gives it. The metadata is a plain word instead of a map;
    // that is tolerated and the top-level tools are used. The two spaces between bash and grep
    // count as one separator.
    const fs::path dir = make("get-weather", "---\ndescription: d\nallowed-tools: \"bash  grep\"\nmetadata: not-a-map\n---\n");
    Skill s = SkillLoader::load_from_dir(dir);
    EXPECT_EQ(s.name, "get_weather");
    EXPECT_EQ(s.allowed_tools, (std::vector<std::string>{"bash", "grep"}));
    EXPECT_EQ(s.execution_mode, ExecutionMode::KNOWLEDGE);
    EXPECT_TRUE(s.files.empty());

    // A name is found in whichever folder holds it; the folder's own name is not another name for it.
    make("spaced", "---\nname: my skill\n---\nbody\n");
    ASSERT_TRUE(SkillLoader(skills()).load("my skill"));
    EXPECT_EQ(SkillLoader(skills()).load("my skill")->name, "my skill");
    EXPECT_FALSE(SkillLoader(skills()).load("spaced"));
}

TEST_F(SkillMd, LoadFindsTheKebabFolderInAnyCase) {
    make("get-weather-mock", "---\nname: get-weather-mock\ndescription: x\n---\n");
    SkillLoader loader(skills());
    // Each spelling leads to the one folder get-weather-mock, and the skill comes back under its
    // underscored name whichever spelling was asked for.
    for (const char* n : {"get_weather_mock", "GetWeatherMock", "getWeatherMock", "get-weather-mock"})
        EXPECT_EQ(loader.load(n)->name, "get_weather_mock") << n;
    EXPECT_FALSE(loader.load("unknown"));
    // A missing skill and a damaged one are told apart: no matching folder gives an empty result,
    // as for "unknown" above, but a matching folder without SKILL.md throws.
    fs::create_directories(skills() / "empty-folder");
    EXPECT_THROW(loader.load("empty_folder"), SkillFileNotFoundError);
    // Hostile names never reach the file system.
    test::write_file(home() / "outside" / "SKILL.md", "---\nname: outside\n---\n");
    // home()/outside holds a valid SKILL.md, and skills()/"../outside" resolves to it. Simply
    // joining the name to the skills path would therefore load a skill, and the check would fail.
    for (const char* n : {"../outside", "/etc", "..", ".", ""}) EXPECT_FALSE(loader.load(n)) << n;
}

TEST_F(SkillMd, BadFilesGiveTheirErrorsAndChangeNothing) {
    struct Case { const char* folder; std::string md; const char* message_start; };
    // 5 << 20 is 5,242,880 bytes, well past the 1 MiB limit for SKILL.md that is tested further
    // down.
    const std::string big(5 << 20, 'x');
    // Each entry pairs a bad file with the start of its message; for the front matter errors the
    // folder's path follows. In "bomb" each level repeats the one before ten times: a holds 10
    // items, b stands for 100, and f would reach 1,000,000 if the aliases were expanded. "deep"
    // nests 500 lists, and "latin1" has a byte that is not UTF-8.
    const Case cases[] = {
        {"no-front", "# Just markdown\n", "Invalid SKILL.md: missing frontmatter in "},
        {"empty-front", "---\n---\nbody\n", "Invalid SKILL.md: missing frontmatter in "},
        {"unclosed", "---\nname: x\nbody\n", "Invalid SKILL.md: missing frontmatter in "},
        {"broken", "---\nname: [unclosed\n---\n", "Invalid SKILL.md: failed to parse frontmatter in "},
        {"list", "---\n- a\n- b\n---\n", "Invalid SKILL.md: failed to parse frontmatter in "},
        {"latin1", "---\nname: caf\xe9\n---\n", "Invalid SKILL.md: failed to parse frontmatter in "},
        {"bomb", "---\na: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                 "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                 "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n---\n",
         "Invalid SKILL.md: failed to parse frontmatter in "},
        {"deep", "---\nname: " + std::string(500, '[') + std::string(500, ']') + "\n---\n",
         "Invalid SKILL.md: failed to parse frontmatter in "},
        {"bad-mode", "---\nname: x\nmetadata:\n  execution_mode: script\n---\n", "'script' is not a valid execution mode"},
        {"bad-dep", "---\nname: x\nmetadata:\n  dependencies: [1.5]\n---\n", "dependencies: expected a list of strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path dir = make(c.folder, c.md);
        // Taken after make(), so the new SKILL.md is already in the snapshot and any difference
        // afterwards comes from the load. It spans the whole skills folder, including the cases
        // before this one.
        const auto before = tree(skills());
        try {
            SkillLoader::load_from_dir(dir);
            // Reached only if the load returned normally. ADD_FAILURE records the failure and does
            // not throw, so the catch below is not involved and the next cases still run.
            ADD_FAILURE() << "expected an error";
        } catch (const SkillValidationError& e) {
            // rfind with position 0 can match only at the very start, so this is a "starts with"
            // test. A message that has the text further on gives npos and fails.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
        EXPECT_EQ(tree(skills()), before);
    }
    EXPECT_THROW(SkillLoader::load_from_dir(skills() / "nowhere"), SkillFileNotFoundError);
    // The line above has already proved that this call throws this type, so the try needs no
    // failure line of its own and just checks the text.
    try {
        SkillLoader::load_from_dir(skills() / "nowhere");
    } catch (const SkillFileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Missing SKILL.md in " + (skills() / "nowhere").string());
    }

    const fs::path script_dir = make("bad-script", "---\nname: x\n---\n");
    // A script must be valid text. The byte 0xff cannot occur in UTF-8, so the whole skill is
    // refused instead of being loaded without that script.
    test::write_file(script_dir / "scripts" / "s.py", "print('\xff')\n");
    EXPECT_THROW(SkillLoader::load_from_dir(script_dir), SkillValidationError);
    // A script past 20 MiB (a sparse file: nothing is written) is refused, not read whole.
    const fs::path big_script = make("big-script", "---\nname: big-script\n---\n");
    test::write_file(big_script / "scripts" / "s.py", "");
    // 20u << 20 is 20,971,520, so the file is one byte past the limit. Growing it with resize_file
    // avoids building a string of that size in the test.
    fs::resize_file(big_script / "scripts" / "s.py", (20u << 20) + 1);
    try {
        SkillLoader::load_from_dir(big_script);
        ADD_FAILURE() << "expected an error";
    } catch (const SkillValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("is larger than 20 MiB"), std::string::npos) << e.what();
    }

    // Instructions past 1 MiB are refused before they are read.
    const std::string head = "---\nname: huge\ndescription: big\n---\n";
    const fs::path huge = make("huge", head + big);
    try {
        SkillLoader::load_from_dir(huge);
        ADD_FAILURE() << "expected an error";
    } catch (const SkillValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("is larger than 1 MiB"), std::string::npos) << e.what();
    }
    // The 36 bytes of front matter plus 1,000,000 make 1,000,036, below 1 MiB (1,048,576). The
    // loaded name is "huge" and not "fits", because the front matter's name goes before the
    // folder's.
    const fs::path fits = make("fits", head + std::string(1000000, 'x'));
    EXPECT_EQ(SkillLoader::load_from_dir(fits).name, "huge");
}

// A name that could name another folder, or hides a NUL, is refused when the file is read.
TEST_F(SkillMd, HostileNamesAreRefusedAtLoad) {
    // "a\\0b" puts a backslash and a zero into the file. The double quotes written around the name
    // make YAML read that escape as a NUL, so the refusal has to look at the parsed name and not
    // at the raw text.
    for (const std::string hostile : {"../x", "../../../etc/evil", "/etc", "..", ".hidden", "a\\0b"}) {
        SCOPED_TRACE(hostile);
        const fs::path dir = make("hostile", "---\nname: \"" + hostile + "\"\ndescription: d\n---\n");
        try {
            SkillLoader::load_from_dir(dir);
            ADD_FAILURE() << "expected an error";
        } catch (const SkillValidationError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Invalid SKILL.md: unsafe skill name in ", 0), 0u) << e.what();
        }
    }
    // skills()/"../x" would be home()/x, so a path built from the first hostile name would have
    // shown up here.
    EXPECT_FALSE(fs::exists(home() / "x"));
}

TEST_F(SkillMd, NamesAndDescriptionsPastTheirLimitsAreCutWhenInstalledAndRefusedWhenNew) {
    // Counted in characters, not bytes: 1,024 three-byte characters are within the limit.
    std::string cjk;
    // Each character takes three bytes, so the text is 3,072 bytes long. A limit counted in bytes
    // would cut or refuse it.
    for (int i = 0; i < 1024; ++i) cjk += "\xe6\x96\x87";
    struct Case {
        const char* folder;
        std::string name;
        std::string description;
        const char* refusal;  // nullptr: within the limits
    };
    // Each pair of limits is tested at its edge: 64 and 65 characters for the name, 1,024 and
    // 1,025 for the description. The 975,000-character description still fits in a SKILL.md under
    // 1 MiB, so it is the description limit that answers and not the file size limit.
    const Case cases[] = {
        {"at-limits", std::string(64, 'a'), std::string(1024, 'd'), nullptr},
        {"wide", "wide", cjk, nullptr},
        {"long-description", "long-description", std::string(975'000, 'd'), "description is 975000 characters long"},
        {"long-name", std::string(65, 'n'), "d", "name is 65 characters long"},
        {"wide-over", "wide-over", cjk + "x", "description is 1025 characters long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path dir = make(c.folder, "---\nname: " + c.name + "\ndescription: " + c.description + "\n---\nbody\n");
        // Without a third argument an over-long name or description is cut, so the load must
        // succeed for each case. Passing OverLimit::refuse turns the same input into an error.
        const Skill shown = SkillLoader::load_from_dir(dir, true);
        EXPECT_LE(utils::cp_length(shown.name), kMaxSkillNameChars);
        EXPECT_LE(utils::cp_length(shown.description), kMaxSkillDescriptionChars);
        EXPECT_EQ(shown.description, utils::cp_cut(c.description, kMaxSkillDescriptionChars));
        if (!c.refusal) {
            EXPECT_EQ(SkillLoader::load_from_dir(dir, true, OverLimit::refuse).description, c.description);
            continue;
        }
        try {
            // The scripts and references are switched off here, and the refusal must come all the
            // same: the limits concern the front matter, which is read either way.
            SkillLoader::load_from_dir(dir, false, OverLimit::refuse);
            ADD_FAILURE() << "not refused";
        } catch (const SkillValidationError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
    // An installed skill past a limit stays listed and usable under its cut name.
    SkillLoader loader(skills());
    bool listed = false;
    // The folder is compared and not the name, since the listing gives the cut name. The folder
    // keeps its own name on disk, which is why the skill can still be found.
    for (const auto& [name, dir] : loader.skill_folders()) listed = listed || dir.filename() == "long-name";
    EXPECT_TRUE(listed);
    EXPECT_TRUE(loader.load(std::string(64, 'n')));
}

// The listing's summaries carry what a database row needs (name, folder, description) from the one
// read of each front matter; a SKILL.md changed since is read again, a broken one is left out.
TEST_F(SkillMd, SummariesCarryTheDescriptionAndFollowAChangedFile) {
    make("web-search", "---\nname: web-search\ndescription: Find pages\n---\nbody\n");
    make("broken", "no front matter\n");
    const fs::path pdf = make("pdf", "---\nname: pdf\ndescription: Read PDFs\n---\n");
    SkillLoader loader(skills());
    auto summaries = loader.skill_summaries();
    ASSERT_EQ(summaries.size(), 2u);
    // The checks go by index, so they need a listing with a fixed order: pdf comes before
    // web_search although web-search was written first. The broken folder takes no place in it,
    // hence the size of two.
    EXPECT_EQ(summaries[0].name, "pdf");
    EXPECT_EQ(summaries[0].dir, pdf);
    EXPECT_EQ(summaries[0].description, "Read PDFs");
    EXPECT_EQ(summaries[1].name, "web_search");
    EXPECT_EQ(summaries[1].description, "Find pages");
    EXPECT_EQ(loader.skill_folders().size(), 2u);
    // The same loader is asked again right after the rewrite, so a summary held from the first
    // call must not be given out once the file has changed.
    test::write_file(pdf / "SKILL.md", "---\nname: pdf\ndescription: Read and split PDF files\n---\n");
    summaries = loader.skill_summaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].description, "Read and split PDF files");
}

TEST_F(SkillMd, LinksOutOfTheSkillFolderAreNotRead) {
    test::write_file(home() / "secret.py", "TOKEN = 'x'\n");
    const fs::path dir = make("linked", "---\nname: linked\n---\n");
    // Neither create_symlink nor a plain file write by the system makes parent folders, so
    // scripts/ has to exist before the link is placed in it.
    fs::create_directories(dir / "scripts");
    fs::create_symlink(home() / "secret.py", dir / "scripts" / "secret.py");
    test::write_file(dir / "scripts" / "own.py", "pass\n");
    EXPECT_EQ(SkillLoader::load_from_dir(dir).files.count("secret.py"), 0u);
    // The control for the line above it: own.py is found, so secret.py is missing because it is a
    // link leading outside and not because the scripts folder went unread.
    EXPECT_EQ(SkillLoader::load_from_dir(dir).files.count("own.py"), 1u);
}

// Until every entry under `dir` changed long enough ago that the loader may keep what it read there
// (a change in the clock tick of a read is read again next time, so a test would see no kept read).
void settle(const fs::path& dir) {
    // Finds the latest status change time, in nanoseconds, of `dir` and everything below it. The
    // change time also moves on renames and permission changes, which leave the modification time
    // of the file alone.
    auto newest = [&] {
        std::int64_t ns = 0;
        auto note = [&](const fs::path& p) {
            struct stat st {};
            // lstat gives the times of a link itself instead of its target, so a link leading out
            // of the folder counts by when it was made. An entry that cannot be read adds nothing
            // to the maximum.
            if (::lstat(p.c_str(), &st) == 0)
                ns = std::max<std::int64_t>(ns, std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
        };
        note(dir);
        for (const auto& e : fs::recursive_directory_iterator(dir)) note(e.path());
        return ns;
    };
    // A margin of 40 ms past the newest change. With a newest stamp at 1,000,000,000 ns the loop
    // below ends once the clock reads more than 1,040,000,000.
    const std::int64_t after = newest() + 40'000'000;
    for (;;) {
        // The coarse clock moves in steps with the kernel tick instead of continuously. A finer
        // clock could already be past the margin while this one still lags behind it.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec > after) return;
        std::this_thread::yield();
    }
}

// What a listing shows of a skill is what a full read gives, without the texts.
void expect_head_of(const Skill& head, const Skill& full) {
    // EXPECT is used throughout so that one run reports every field that differs. The last three
    // checks demand empty texts from the head whatever the full read holds.
    EXPECT_EQ(head.name, full.name);
    EXPECT_EQ(head.description, full.description);
    EXPECT_EQ(head.execution_mode, full.execution_mode);
    EXPECT_EQ(head.dependencies, full.dependencies);
    EXPECT_EQ(head.parameters, full.parameters);
    EXPECT_EQ(head.entry_script, full.entry_script);
    EXPECT_EQ(head.required_keys, full.required_keys);
    EXPECT_EQ(head.allowed_tools, full.allowed_tools);
    EXPECT_EQ(head.source_dir, full.source_dir);
    EXPECT_TRUE(head.content.empty());
    EXPECT_TRUE(head.files.empty());
    EXPECT_TRUE(head.references.empty());
}

// A listing read once is kept for the next one, by every loader of the skills folder; each change to
// a skill's folder after it (a file added, rewritten at the same size, made unreadable as text,
// replaced by a link or a FIFO, removed) is seen by the next listing.
TEST_F(SkillMd, ListedSkillsFollowEveryChangeOfTheirFolders) {
    const fs::path pdf = make("pdf", "---\nname: pdf\ndescription: Read PDFs\nmetadata:\n  dependencies: [pypdf]\n---\nbody\n");
    // Two loaders share one skills folder. The checks below alternate between them, so a change
    // must reach the loader that did not see it first.
    SkillLoader first(skills());
    SkillLoader second(skills());
    // The full read goes through the static load_from_dir and serves as the truth; the head comes
    // from the loader under test. The head is returned so that callers can also check the mode.
    auto check = [&](const SkillLoader& loader) {
        const Skill full = SkillLoader::load_from_dir(pdf);
        const Skill head = loader.load_head(pdf);
        expect_head_of(head, full);
        return head;
    };
    settle(pdf);
    EXPECT_EQ(check(first).execution_mode, ExecutionMode::KNOWLEDGE);
    EXPECT_EQ(check(second).execution_mode, ExecutionMode::KNOWLEDGE);

    // The front matter names no execution mode, so the files decide: adding a script turns the
    // knowledge skill into a playbook. SKILL.md itself is untouched, and a loader watching only
    // that file would miss the change.
    test::write_file(pdf / "scripts" / "main.py", "print(1)\n");
    settle(pdf);
    EXPECT_EQ(check(second).execution_mode, ExecutionMode::PLAYBOOK);
    EXPECT_EQ(check(first).execution_mode, ExecutionMode::PLAYBOOK);

    // These are 9 bytes, the same as "print(1)\n" and as "print(2)\n" below, so the size gives no
    // hint of the change. There is no settle() before the next call: the change must be seen at
    // once.
    test::write_file(pdf / "scripts" / "main.py", "\xff\xfe\xff\xfe\xff\xfe\xff\xfe\n");
    EXPECT_THROW(first.load_head(pdf), SkillValidationError);
    test::write_file(pdf / "scripts" / "main.py", "print(2)\n");
    settle(pdf);
    check(first);

    // Only one letter differs, PDFs against PDFz, so again the file size stays the same and
    // another sign of change has to be used.
    test::write_file(pdf / "SKILL.md", "---\nname: pdf\ndescription: Read PDFz\nmetadata:\n  dependencies: [pypdf]\n---\nbody\n");
    EXPECT_EQ(second.load_head(pdf).description, "Read PDFz");
    settle(pdf);
    check(second);

    // What a link or a FIFO leads to can change while the folder does not: such a folder is read each
    // time, the link out of it still left out and the FIFO never opened.
    test::write_file(home() / "outside.py", "TOKEN = 'x'\n");
    // The old script must go first, because create_symlink fails when the name is taken. The link
    // then stands under the very name that was a regular file in the last read.
    fs::remove(pdf / "scripts" / "main.py");
    fs::create_symlink(home() / "outside.py", pdf / "scripts" / "main.py");
    // Opening a FIFO for reading blocks until a writer comes. None ever does here, so a loader
    // that opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((pdf / "scripts" / "pipe.py").c_str(), 0600), 0);
    settle(pdf);
    check(first);
    EXPECT_EQ(SkillLoader::load_from_dir(pdf).files.count("main.py"), 0u);
    // The link's target now holds bytes that are not text. Had the loader followed the link, it
    // would throw as it did for the bad main.py, so check() passing shows that it did not. No
    // settle() is needed, as nothing in the skill folder changed.
    test::write_file(home() / "outside.py", "\xff\xfe\n");
    check(first);

    fs::remove_all(pdf / "scripts");
    settle(pdf);
    EXPECT_EQ(check(second).execution_mode, ExecutionMode::KNOWLEDGE);
    fs::remove_all(pdf);
    // A head read earlier must not outlive its folder: once the folder is gone the error is the
    // one for a missing SKILL.md.
    EXPECT_THROW(first.load_head(pdf), SkillFileNotFoundError);
}

// A folder kept for listings learns its kind (playbook or knowledge) and its scripts and references
// from the walk that stamps it; what it learns is what a plain read of the folder finds.
TEST_F(SkillMd, AKeptFolderHasTheKindAndFilesAPlainReadFinds) {
    // No execution mode is given, so the files alone decide the kind in each case below.
    const std::string md = "---\nname: kind\ndescription: Which kind\n---\nbody\n";
    // The SKILL.md at the top does not count, nor do files whose own name starts with a dot; any
    // other file makes a playbook. So docs/SKILL.md counts, and .cache/data.bin does too, because
    // the dot is on its folder and not on the file.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        ExecutionMode mode;
    } cases[] = {
        {"SKILL.md alone", {}, ExecutionMode::KNOWLEDGE},
        {"hidden files only", {{".env", "X=1"}, {"scripts/.keep", ""}}, ExecutionMode::KNOWLEDGE},
        {"a SKILL.md below the top", {{"docs/SKILL.md", "x"}}, ExecutionMode::PLAYBOOK},
        {"a file in a hidden folder", {{".cache/data.bin", "x"}}, ExecutionMode::PLAYBOOK},
        {"a reference", {{"references/guide.md", "guide\n"}, {"references/blank.txt", "  \n"}}, ExecutionMode::PLAYBOOK},
        {"scripts at two depths",
         {{"scripts/main.py", "print(1)\n"}, {"scripts/lib/deep.py", "X = 1\n"}, {"scripts/notes.txt", "n"},
          {"scripts/.py", ""}},
         ExecutionMode::PLAYBOOK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts empty but reuses the same path, so something remembered for that path
        // from the case before would give a wrong kind or wrong files here.
        fs::remove_all(skills());
        const fs::path dir = make("kind", md);
        for (const auto& [file, text] : c.files) test::write_file(dir / file, text);
        // Without this wait the first load_head might not be kept, and the second would then be
        // another fresh read that proves nothing about the kept one.
        settle(dir);
        const Skill full = SkillLoader::load_from_dir(dir);
        EXPECT_EQ(full.execution_mode, c.mode);
        SkillLoader loader(skills());
        expect_head_of(loader.load_head(dir), full);
        expect_head_of(loader.load_head(dir), full);  // the kept read
        // A script that is no text fails the kept read as it fails the plain one.
        if (!full.files.empty()) {
            test::write_file(dir / "scripts" / "main.py", "\xff\xfe\n");
            settle(dir);
            EXPECT_THROW(SkillLoader::load_from_dir(dir), SkillValidationError);
            EXPECT_THROW(loader.load_head(dir), SkillValidationError);
        }
    }
}

// The store's listing without texts gives the skills its full listing gives, folder for folder,
// whatever is wrong with some of them, read once or again.
TEST_F(SkillMd, ListingWithoutTextsMatchesTheFullListing) {
    make("web-search", "---\nname: web-search\ndescription: Find pages\n---\n");
    make("broken", "no front matter\n");
    // twin takes the same name as web-search, so just one of the two can be listed. The two differ
    // in description and folder, which expect_head_of compares, so both listings must pick the
    // same one.
    make("twin", "---\nname: web-search\ndescription: The same name\n---\n");
    const fs::path bad_script = make("bad-script", "---\nname: bad-script\n---\n");
    test::write_file(bad_script / "scripts" / "x.py", "\xff\n");
    const fs::path tools = make("tools", "---\nname: tools\nallowed-tools: Read Write\nmetadata:\n  execution_mode: playbook\n"
                                         "  entry_script: run.py\n  parameters: {type: object}\n---\n");
    test::write_file(tools / "references" / "guide.md", "guide\n");
    // The store is given just its file storage. The other three parts are null, so the listings
    // compared here come from the folders alone.
    SkillStore store(std::make_shared<FileStorage>(skills()), nullptr, nullptr, nullptr);
    // Three rounds cover three states: the first reads files just written, the second comes after
    // settle() and may keep its reads, and the third can answer from what was kept.
    for (int round = 0; round < 3; ++round) {
        const auto full = store.list_all_skills();
        const auto heads = store.list_skill_heads();
        ASSERT_EQ(heads.size(), full.size());
        // Five folders give two skills: tools and one of the web-search twins. broken has no front
        // matter, and bad-script holds a script that is not text.
        ASSERT_EQ(heads.size(), 2u);
        for (const auto& [name, skill] : full) {
            ASSERT_TRUE(heads.count(name)) << name;
            expect_head_of(heads.at(name), skill);
        }
        settle(skills());
    }
}

TEST(SkillBuilderRules, NameAndDescriptionChecks) {
    struct Case { std::string name; std::optional<std::string> error; };
    // The invalid characters are shown once each in code point order, in the style of a Python
    // set, where the single quote is itself put in double quotes: for "Pdf_x'b" these are ', P and
    // _.
    const Case cases[] = {
        {"pdf-processing", std::nullopt},
        {std::string(64, 'a'), std::nullopt},
        {"", "name cannot be empty"},
        {std::string(65, 'a'), "name must be 1-64 characters, got 65"},
        {"-pdf", "name cannot start or end with hyphen"},
        {"pdf--x", "name cannot contain consecutive hyphens"},
        {"Pdf_x'b", "name contains invalid characters: {\"'\", 'P', '_'}"},
        {"caf\xc3\xa9", "name contains invalid characters: {'\xc3\xa9'}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ok, err] = SkillBuilder::validate_name(c.name);
        EXPECT_EQ(ok, !c.error.has_value());
        EXPECT_EQ(err, c.error);
    }
    // Characters, not bytes: 64 two-byte letters are 64 characters.
    std::string wide;
    // The 65 letters take 130 bytes, and the message must say 65. The letter itself is not allowed
    // in a name either, so the expected text also shows that the length is checked before the
    // characters.
    for (int i = 0; i < 65; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(SkillBuilder::validate_name(wide).second, "name must be 1-64 characters, got 65");
    EXPECT_EQ(SkillBuilder::validate_description("").second, "description cannot be empty");
    EXPECT_EQ(SkillBuilder::validate_description(std::string(1025, 'd')).second,
              "description must be 1-1024 characters, got 1025");
    EXPECT_TRUE(SkillBuilder::validate_description(std::string(1024, 'd')).first);
}

TEST(SkillBuilderRules, PythonCodeCheck) {
    EXPECT_TRUE(SkillBuilder::is_python_code("def f():\n    return 1\n"));
    EXPECT_FALSE(SkillBuilder::is_python_code("   \n"));
    // Text that opens with front matter is a document and not a script, even when it is indented.
    // SkillBuilder uses this difference to choose a layout, as KnowledgeLayouts shows.
    EXPECT_FALSE(SkillBuilder::is_python_code("  ---\nname: x\n---\n"));
    EXPECT_FALSE(SkillBuilder::is_python_code("Just some instructions: do this."));
}

// Adds nothing to the fixture; the separate type makes the writing tests a suite of their own,
// which can be run by name.
class SkillWriter : public SkillMd {};

TEST_F(SkillWriter, PlaybookLayoutMatchesTheTemplate) {
    // Designated initialisers must follow the order in which the fields are declared, so a new
    // field has to go in its proper place. The content passes as Python, which the playbook layout
    // needs.
    Skill s = Skill::create({.name = "calculate_sum", .description = "Adds numbers.", .content = "print(1 + 2)\n",
                             .dependencies = {"numpy"}, .execution_mode = ExecutionMode::PLAYBOOK,
                             .required_keys = {"API_KEY"}, .allowed_tools = {"bash"}});
    s.references["notes.md"] = "# Notes\n";
    const fs::path dir = home() / "out" / "calculate-sum";
    BuiltSkill built = SkillBuilder::build(s, dir);
    EXPECT_EQ(test::read_file(dir / "scripts" / "calculate_sum.py"), "print(1 + 2)\n");
    // The whole file is compared, so a change to the template has to be made here too. The name is
    // written with hyphens and function_name keeps the underscores, the title is built from the
    // words of the name, and the tools go under metadata, where the loader looks first.
    EXPECT_EQ(test::read_file(dir / "SKILL.md"), R"(---
name: calculate-sum
description: Adds numbers.
metadata:
  function_name: calculate_sum
  dependencies:
  - numpy
  execution_mode: playbook
  required_keys:
  - API_KEY
  allowed-tools:
  - bash
---

# Calculate Sum

Adds numbers.

## Instructions

Run the script to execute this skill:

```bash
python scripts/calculate_sum.py
```

## Examples

### Example 1: Basic usage

```
# Add example here
```

## Notes

Add any important notes, edge cases, or limitations here.
)");
    // The three are the script, SKILL.md and the one reference. The keys are paths relative to the
    // skill folder.
    EXPECT_EQ(built.files_created.size(), 3u);
    EXPECT_EQ(built.files_created.at("references/notes.md"), dir / "references" / "notes.md");

    // Reads the written skill back: calculate-sum becomes calculate_sum again and the script is
    // found under that name, so writer and loader must keep agreeing on the names.
    Skill back = SkillLoader::load_from_dir(dir);
    EXPECT_EQ(back.name, "calculate_sum");
    EXPECT_EQ(back.dependencies, s.dependencies);
    EXPECT_EQ(back.required_keys, s.required_keys);
    EXPECT_EQ(back.allowed_tools, s.allowed_tools);
    EXPECT_EQ(back.files.at("calculate_sum.py"), s.content);
}

TEST_F(SkillWriter, PlaybookRuleFailuresKeepOnlyTheScript) {
    Skill s = Skill::create({.name = std::string(65, 'a'), .description = "d", .content = "x = 1\n",
                             .execution_mode = ExecutionMode::PLAYBOOK});
    const fs::path dir = home() / "out";
    try {
        SkillBuilder::build(s, dir);
        FAIL();
    } catch (const SkillValidationError& e) {
        EXPECT_STREQ(e.what(), "Invalid skill name: name must be 1-64 characters, got 65");
    }
    // The script is written before the name and description rules are applied, so it is on disk
    // when the build fails, while SKILL.md is not.
    EXPECT_TRUE(fs::exists(dir / "scripts" / (s.name + ".py")));
    EXPECT_FALSE(fs::exists(dir / "SKILL.md"));

    Skill nodesc = Skill::create({.name = "ok", .description = "", .content = "x = 1\n", .execution_mode = ExecutionMode::PLAYBOOK});
    // EXPECT_THROW sees only the type of the error, so the inner try checks its text and throws it
    // on.
    EXPECT_THROW(
        {
            try {
                SkillBuilder::build(nodesc, home() / "out2");
            } catch (const SkillValidationError& e) {
                EXPECT_STREQ(e.what(), "Invalid skill description: description cannot be empty");
                throw;
            }
        },
        SkillValidationError);

    // A name or reference that would leave the folder is refused before anything is written.
    for (const char* bad : {"../escape", "a/b", ".."}) {
        Skill h = Skill::create({.name = bad, .description = "d", .content = "x = 1\n", .execution_mode = ExecutionMode::PLAYBOOK});
        EXPECT_THROW(SkillBuilder::build(h, home() / "out3"), SkillValidationError) << bad;
    }
    Skill r = Skill::create({.name = "ok", .description = "d", .content = "body"});
    r.references["../../evil.md"] = "x";
    EXPECT_THROW(SkillBuilder::build(r, home() / "out3"), SkillValidationError);
    // The four refused builds above share this target, so one check covers them: not even the
    // folder was made, unlike with the name that was merely too long.
    EXPECT_FALSE(fs::exists(home() / "out3"));
    EXPECT_FALSE(fs::exists(home() / "escape"));
}

TEST_F(SkillWriter, KnowledgeLayouts) {
    // Content that brings its own front matter is written byte for byte, including the spaces
    // before the first dashes and those after "Keep me". The description given to create() does
    // not appear in the file.
    const std::string own = "  ---\nname: mine\n---\n\nKeep me   \n";
    SkillBuilder::build(Skill::create({.name = "mine", .description = "d", .content = own}), home() / "a");
    EXPECT_EQ(test::read_file(home() / "a" / "SKILL.md"), own);

    // Plain content gets front matter put before it. Some_Thing is written as some-thing, the
    // dependencies go under metadata, and a closing line end is added after "Step one.".
    SkillBuilder::build(Skill::create({.name = "Some_Thing", .description = "Does things.", .content = "Step one.",
                                       .dependencies = {"requests"}}),
                        home() / "b");
    EXPECT_EQ(test::read_file(home() / "b" / "SKILL.md"),
              "---\nname: some-thing\ndescription: Does things.\nmetadata:\n  dependencies:\n  - requests\n---\n\nStep one.\n");
    // A playbook whose content is not Python is written as knowledge.
    SkillBuilder::build(Skill::create({.name = "k", .description = "", .content = "Not python at all.",
                                       .execution_mode = ExecutionMode::PLAYBOOK}),
                        home() / "c");
    EXPECT_EQ(test::read_file(home() / "c" / "SKILL.md"), "---\nname: k\ndescription: \"\"\n---\n\nNot python at all.\n");
    EXPECT_FALSE(fs::exists(home() / "c" / "scripts"));
}

// Descriptions that trip up writers: PyYAML must read back exactly what we wrote.
TEST_F(SkillWriter, FrontMatterReadsBackThroughPyYaml) {
    // Written without quotes, many of these would change type or meaning: YAML 1.1 reads yes and
    // on as booleans, 007 as a number and 2024-01-01 as a date, while "a #b" would lose its end to
    // a comment. U+2028 counts as a line break in YAML 1.1.
    const std::vector<std::string> descriptions = {
        "plain", "yes", "No", "on", "null", "~", "123", "1.5", "1e3", "0x1F", "007", "2024-01-01", "12:30",
        "a: b", "a #b", "#x", "- item", "[x]", "{x}", "*ref", "&anchor", "!tag", "|", ">", "'quoted'", "\"dq\"",
        "trailing ", " leading", "multi\nline", "tab\there", "中文描述", "emoji 🚀", "back\\slash", "%pct", "@at",
        "`tick`", "ends:", "?q", "line\u2028sep", "",
    };
    std::vector<std::string> names;
    json expected = json::array();
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const std::string name = "skill-" + std::to_string(i);
        // Each description also serves as a dependency, which tests the same text as a list item.
        // The empty one is replaced by "x", and "true" adds a string that must not come back as a
        // boolean.
        Skill s = Skill::create({.name = name, .description = descriptions[i], .content = "body",
                                 .dependencies = {descriptions[i].empty() ? "x" : descriptions[i], "true"}});
        SkillBuilder::build(s, home() / "w" / name);
        expected.push_back({{"name", name}, {"description", descriptions[i]},
                            {"metadata", {{"dependencies", s.dependencies}}}});
        names.push_back((home() / "w" / name / "SKILL.md").string());
        // Our own reader agrees too.
        Skill back = SkillLoader::load_from_dir(home() / "w" / name);
        EXPECT_EQ(back.description, descriptions[i]) << i;
    }
    test::write_file(home() / "files.json", json(names).dump());
    // Splitting at most twice on the dashes gives the empty start, the front matter and the body.
    // One Python run handles the whole list of files, which spares starting an interpreter for
    // each description.
    const std::string script =
        "import json, sys, yaml\n"
        "out = []\n"
        "for p in json.load(open(sys.argv[1])):\n"
        "    text = open(p, encoding='utf-8').read()\n"
        "    _, fm, _ = text.split('---\\n', 2)\n"
        "    out.append(yaml.safe_load(fm))\n"
        "print(json.dumps(out, ensure_ascii=False))\n";
    auto r = run_process_sync({.argv = {"python3", "-c", script, (home() / "files.json").string()}});
    // A missing interpreter or yaml module fails the test here instead of skipping it, with the
    // error output as the message.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = utils::json_parse(r.out);
    ASSERT_TRUE(got);
    for (std::size_t i = 0; i < descriptions.size(); ++i) EXPECT_EQ((*got)[i], expected[i]) << descriptions[i];
}

TEST(FrontMatterReader, ScalarTypesFollowYaml11) {
    // 1e3 stays text because a YAML 1.1 float needs a decimal point, whereas 1.5 becomes a number.
    // Quoting decides as well: yes is true but 'yes' is a string.
    auto j = yaml_to_json("a: yes\nb: 'yes'\nc: 12\nd: 1.5\ne: ~\nf: 1e3\ng: \"3\"\nh: [1, x]\n");
    EXPECT_EQ(j.dump(), R"({"a":true,"b":"yes","c":12,"d":1.5,"e":null,"f":"1e3","g":"3","h":[1,"x"]})");
    EXPECT_THROW(yaml_to_json("a: [1"), FrontMatterError);
}

// The front-matter reader against PyYAML's safe_load on the same documents.
TEST_F(SkillMd, FrontMatterReaderAgreesWithPyYaml) {
    // The documents collect forms where readers tend to differ. In YAML 1.1 017 is octal 15 and
    // 1:30 is 90 in base sixty, while 0o17 stays text. PyYAML wants a sign in the exponent, so
    // 1.0e+3 is a float and 6.02e23 a string.
    const std::vector<std::string> docs = {
        "a: yes\nb: No\nc: on\nd: OFF\ne: y\nf: n\ng: true\nh: False",
        "a: 12\nb: -7\nc: +3\nd: 1_000\ne: 0x1F\nf: -0x1f\ng: 017\nh: 0b101\ni: 1:30\nj: 0o17",
        "a: 1.5\nb: .5\nc: 1.\nd: 1e3\ne: 1.0e+3\nf: -.inf\ng: .NaN\nh: 6.02e23",
        "a: ~\nb:\nc: null\nd: 'null'\ne: \"3\"\nf: '  spaced '\ng: !!str 5",
        "name: pdf\nmetadata:\n  dependencies: [a, b]\n  nested: {x: 1, y: [true, 'no']}\n  text: |\n    line one\n    line two\n  folded: >\n    a\n    b\n",
        "a: &x [1, 2]\nb: *x\nc: 中文\nd: \"\\u00e9\\t\"\n# comment\ne: x # trailing\n1: int key\n~: null key",
        "list:\n- a\n- 2\n- - nested\n- {k: v}\nempty_map: {}\nempty_list: []",
    };
    json ours = json::array();
    for (const auto& d : docs) ours.push_back(yaml_to_json(d));
    test::write_file(home() / "docs.json", json(docs).dump());
    // json.dumps would print NaN and infinities as bare words that are not JSON, so clean() turns
    // them into strings first. Keys that are not strings, such as 1 and ~, come out as "1" and
    // "null", and our reader has to name them the same way.
    const std::string script =
        "import json, math, sys, yaml\n"
        "def clean(v):\n"
        "    if isinstance(v, float) and math.isnan(v): return 'nan'\n"
        "    if isinstance(v, float) and math.isinf(v): return str(v)\n"
        "    if isinstance(v, dict): return {k: clean(x) for k, x in v.items()}\n"
        "    if isinstance(v, list): return [clean(x) for x in v]\n"
        "    return v\n"
        "docs = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "print(json.dumps([clean(yaml.safe_load(d)) for d in docs], ensure_ascii=False))\n";
    auto r = run_process_sync({.argv = {"python3", "-c", script, (home() / "docs.json").string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto theirs = utils::json_parse(r.out);
    ASSERT_TRUE(theirs);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        json mine = ours[i];
        // The 2 is the place of the float document in docs, so putting another one before it means
        // changing this number. Assigning to a key that is already there keeps its position, which
        // the text comparison below depends on.
        if (i == 2) {  // NaN and infinities have no JSON form; compared by name
            mine["f"] = "-inf";
            mine["g"] = "nan";
        }
        // Comparing the dumped text is stricter than comparing values: the json type treats 1 and
        // 1.0 as equal, but they print differently. The order of the keys is checked as well.
        EXPECT_EQ(mine.dump(), (*theirs)[i].dump()) << docs[i];
    }
}

}  // namespace
}  // namespace tovalin::skill
