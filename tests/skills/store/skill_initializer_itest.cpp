// Start-up synchronisation against real folders, a real SQLite file with its vector table and the fake
// embedding service on 127.0.0.1.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "core/skill/skill_initializer.h"
#include "skills/skill_store_env.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace fs = std::filesystem;
using namespace tovalin;
using namespace tovalin::test;

namespace {

// Tests the start-up step that copies shipped and workspace skills into the user's skills folder
// and then brings database rows and vectors into line with it. The tests plant small source trees,
// run an initializer on the temporary home and compare the resulting trees, the returned names and
// the log lines. Where a test makes a new initializer for a later start, what it knows of the
// earlier one comes from disk: the copied folders, the stamp file and the database. Tests that
// rely on stamps first wait until the file times are old enough to count.
class SkillInitializerTest : public SkillStoreEnv {
protected:
    fs::path builtin() const { return home() / "builtin"; }

    // Lays out files the sync treats differently: SKILL.md and the two scripts, one of them
    // nested, belong to the fingerprint, while references/notes.md is copied along but a change to
    // it alone brings no new copy. The folder name doubles as the skill's name.
    void write_source_skill(const fs::path& root, const std::string& folder) const {
        write_file(root / folder / "SKILL.md", "---\nname: " + folder + "\ndescription: Ships with the app\n---\n# x\n");
        write_file(root / folder / "scripts" / "main.py", "print('hi')\n");
        write_file(root / folder / "scripts" / "lib" / "helper.py", "X = 1\n");
        write_file(root / folder / "references" / "notes.md", "notes\n");
    }

    // Builds a new object at each call, so two calls stand for two separate starts of the program.
    // home() is the folder from which the workspace lookup begins.
    skill::SkillInitializer initializer() const { return skill::SkillInitializer(config(), home()); }
};


// Directory iteration has no defined order, hence the sort. Names beginning with a dot are
// included, which is how a staging folder left behind shows up in the comparisons.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives a reference digest that does not come from the code under test. The tool prints 64 hex
// digits before the file name, so the first 64 characters are the digest and a long path cut off
// by the buffer does no harm. If the command gives no output the result is empty and the
// comparison fails.
std::string run_sha256sum(const fs::path& file) {
    const std::string cmd = "sha256sum '" + file.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    char buf[128] = {};
    std::string out;
    if (pipe && fgets(buf, sizeof buf, pipe)) out = buf;
    if (pipe) pclose(pipe);
    return out.substr(0, 64);
}

TEST_F(SkillInitializerTest, FingerprintCoversSkillMdAndScriptsOnlyAndAgreesWithSha256sum) {
    write_source_skill(builtin(), "pdf");
    // A file larger than one read block, so the block loop is exercised.
    write_file(builtin() / "pdf" / "scripts" / "big.bin", std::string(1048576 + 17, 'z'));
    const auto fp = skill::skill_fingerprint(builtin() / "pdf");
    std::vector<std::string> keys;
    for (const auto& [k, v] : fp) keys.push_back(k);
    // The order is checked too: "SKILL.md" comes before "scripts/..." because capitals sort first
    // by byte value. references/notes.md exists in the folder but must not appear.
    EXPECT_EQ(keys, (std::vector<std::string>{"SKILL.md", "scripts/big.bin", "scripts/lib/helper.py", "scripts/main.py"}));
    for (const auto& [rel, entry] : fp) {
        SCOPED_TRACE(rel);
        // Each entry pairs the file's size with its hex digest, under a path relative to the skill
        // folder.
        EXPECT_EQ(entry.first, fs::file_size(builtin() / "pdf" / rel));
        EXPECT_EQ(entry.second, run_sha256sum(builtin() / "pdf" / rel));
    }
}

TEST_F(SkillInitializerTest, CopiesOnlyWhatIsMissingOrChangedWithTheReason) {
    // One folder for each outcome; the letter prefixes make the expected order of the result easy
    // to read.
    for (const char* name : {"a-missing", "b-nomd", "c-refs", "d-script", "e-same"}) write_source_skill(builtin(), name);
    // Hidden folders and folders without SKILL.md are not skills.
    write_source_skill(builtin(), ".hidden");
    write_file(builtin() / "not-a-skill" / "readme.txt", "x");

    // "a-missing" is left out here, so it has no folder at the target when the sync runs.
    for (const char* name : {"b-nomd", "c-refs", "d-script", "e-same"})
        fs::copy(builtin() / name, skills_dir / name, fs::copy_options::recursive);
    // The folder stays and just its SKILL.md goes, which is reported as "no_skill_md" and not as
    // "missing".
    fs::remove(skills_dir / "b-nomd" / "SKILL.md");
    // References lie outside the fingerprint, so this edit must survive the sync.
    write_file(skills_dir / "c-refs" / "references" / "notes.md", "user changed the notes\n");
    // Same length as the shipped "X = 1\n", so sizes agree and the digest alone gives the change
    // away.
    write_file(skills_dir / "d-script" / "scripts" / "lib" / "helper.py", "X = 2\n");
    write_file(skills_dir / "e-same" / "user-data.txt", "kept");

    LogCapture logs;
    auto init = initializer();
    EXPECT_EQ(init.sync_builtin_skills(), (std::vector<std::string>{"a-missing", "b-nomd", "d-script"}));
    EXPECT_TRUE(logs.contains("Synced builtin skill: a-missing \u2192 " + (skills_dir / "a-missing").string() + " (missing)"));
    EXPECT_TRUE(logs.contains("Synced builtin skill: b-nomd \u2192 " + (skills_dir / "b-nomd").string() + " (no_skill_md)"));
    // The reason logged for "d-script". It reads the same although here the user's copy changed
    // and not the shipped one.
    EXPECT_TRUE(logs.contains("(builtin_updated)"));

    EXPECT_EQ(read_file(skills_dir / "d-script" / "scripts" / "lib" / "helper.py"), "X = 1\n");
    EXPECT_EQ(read_file(skills_dir / "a-missing" / "references" / "notes.md"), "notes\n");  // whole folder copied
    EXPECT_EQ(read_file(skills_dir / "c-refs" / "references" / "notes.md"), "user changed the notes\n");
    EXPECT_EQ(read_file(skills_dir / "e-same" / "user-data.txt"), "kept");
    EXPECT_FALSE(fs::exists(skills_dir / ".hidden"));
    EXPECT_FALSE(fs::exists(skills_dir / "not-a-skill"));

    // A second run finds nothing to do.
    EXPECT_TRUE(init.sync_builtin_skills().empty());
}

TEST_F(SkillInitializerTest, SourceThatIsTheTargetOrAbsentCopiesNothing) {
    write_source_skill(skills_dir, "pdf");
    // The source path spells the skills folder in a roundabout way: <home>/skills/./../skills is
    // <home>/skills. Comparing the two paths as plain strings would miss that they are one folder.
    const skill::SkillConfig same{.skills_dir = skills_dir, .builtin_skills_dir = skills_dir / "." / ".." / "skills",
                                  .db_path = home() / "db" / "tovalin_r.db"};
    EXPECT_TRUE(skill::SkillInitializer(same, home()).sync_builtin_skills().empty());
    EXPECT_TRUE(initializer().sync_builtin_skills().empty());  // home()/builtin does not exist
    // config() does name a workspace folder, but that alone gives workspace_dir() no value; the
    // lookup found no checkout from home().
    EXPECT_FALSE(initializer().workspace_dir().has_value());
}

TEST_F(SkillInitializerTest, WorkspaceSkillsComeFromTheCheckoutAboveTheStartFolder) {
    const fs::path checkout = home() / "checkout";
    // An empty file is enough to mark the checkout; its content plays no part.
    write_file(checkout / "CMakeLists.txt", "");
    write_source_skill(checkout / "workspace" / "skills", "team-skill");
    fs::create_directories(checkout / "src" / "deep");
    // The start folder lies two levels below the checkout, so the lookup has to climb past "deep"
    // and "src".
    skill::SkillInitializer init(config(), checkout / "src" / "deep");
    ASSERT_TRUE(init.workspace_dir().has_value());
    EXPECT_EQ(*init.workspace_dir(), checkout / "workspace" / "skills");
    EXPECT_EQ(init.sync_workspace_skills(), std::vector<std::string>{"team-skill"});
    EXPECT_TRUE(fs::exists(skills_dir / "team-skill" / "scripts" / "main.py"));
}

// Three skills in three states: pdf_tools has a shipped folder but no row or vector yet,
// kept_skill has all three, and gone_skill ends with a row and a vector but no folder.
TEST_F(SkillInitializerTest, AlignsFilesRowsAndVectors) {
    write_source_skill(builtin(), "pdf-tools");
    write_skill("kept-skill", "kept_skill");
    write_skill("gone-skill", "gone_skill");
    auto store = make_store();
    // The folder must still exist here, since the skill is loaded from it; it is deleted further
    // down, which turns the row and the vector into orphans.
    run_async(store->add_skill(*store->file_storage()->load("gone_skill")));
    // A vector kept under its kebab-case id counts for the snake_case folder name.
    run_async(store->add_skill(*store->file_storage()->load("kept_skill")));
    const auto kept_vec = store->vector_storage()->list_names();
    ASSERT_EQ(kept_vec.count("kept_skill"), 1u);
    std::vector<float> v(kTestDimension, 0.5f);
    // Swaps the key of the vector from "kept_skill" to "kept-skill" while the row keeps the
    // snake_case name. The sync must count the two as the same skill, or it would report an orphan
    // vector and a missing one.
    store->vector_storage()->delete_("kept_skill");
    store->vector_storage()->save("kept-skill", v);
    fs::remove_all(skills_dir / "gone-skill");

    auto result = run_async(initializer().initialize(store));
    std::vector<std::string> keys;
    for (const auto& [k, _] : result.items()) keys.push_back(k);
    // ordered_json keeps insertion order, so this comparison also fixes the order in which the
    // keys are reported.
    EXPECT_EQ(keys, (std::vector<std::string>{"builtin_synced", "workspace_synced", "refreshed", "db_synced",
                                              "orphans_cleaned", "vector_synced", "alignment"}));
    EXPECT_EQ(result["builtin_synced"], nlohmann::ordered_json({"pdf-tools"}));
    EXPECT_EQ(result["orphans_cleaned"], nlohmann::ordered_json({"gone_skill"}));
    // The alignment describes what was found after the shipped skills were copied and before the
    // repairs: file_count already includes pdf_tools, yet its row and vector are still listed as
    // missing.
    const auto& a = result["alignment"];
    EXPECT_EQ(a["file_count"], 2);
    EXPECT_EQ(a["missing_in_db"], nlohmann::ordered_json({"pdf_tools"}));
    EXPECT_EQ(a["missing_in_vector"], nlohmann::ordered_json({"pdf_tools"}));
    EXPECT_EQ(a["orphan_in_db"], nlohmann::ordered_json({"gone_skill"}));
    EXPECT_EQ(a["orphan_in_vector"], nlohmann::ordered_json({"gone_skill"}));
    EXPECT_EQ(result["db_synced"], 1);
    EXPECT_EQ(result["vector_synced"], 1);
    // One row and one vector were repaired. The figure drops to 0 at the second start although
    // both folders are still there, so it does not count the skills on disk.
    EXPECT_EQ(result["refreshed"], 2);

    EXPECT_EQ(store->db_storage()->list_names(), (std::set<std::string>{"kept_skill", "pdf_tools"}));
    // The kebab-case key is left as it was, neither renamed nor stored a second time.
    EXPECT_EQ(store->vector_storage()->list_names(), (std::set<std::string>{"kept-skill", "pdf_tools"}));

    // Everything agrees now: a second start repairs nothing.
    auto again = run_async(initializer().initialize(store));
    EXPECT_EQ(again["refreshed"], 0);
    EXPECT_TRUE(again["orphans_cleaned"].empty());
}

TEST_F(SkillInitializerTest, WithoutEmbeddingServiceVectorsStayMissingAtEveryStart) {
    write_skill("one", "one");
    write_skill("two", "two");
    auto store = make_store(/*embeddings_configured=*/false);
    // The second round shows that a vector which could not be made is not recorded as done: it is
    // reported missing again.
    for (int start = 0; start < 2; ++start) {
        // A capture for each start, so the message of the first cannot satisfy the check of the
        // second.
        test::LogCapture logs;
        auto result = run_async(initializer().initialize(store));
        EXPECT_EQ(result["vector_synced"], 0);
        EXPECT_EQ(result["alignment"]["missing_in_vector"], nlohmann::ordered_json({"one", "two"}));
        // Said once for the start, not asked of the missing service once per skill.
        EXPECT_TRUE(logs.contains("[SkillInitializer] Embedding generator not available, skip vector repair"));
        EXPECT_FALSE(logs.contains("Failed to generate embedding"));
    }
    // The rows are written all the same; a skill without a vector still gets into the database.
    EXPECT_EQ(store->db_storage()->list_names(), (std::set<std::string>{"one", "two"}));
}

TEST_F(SkillInitializerTest, CopiedSkillIsItsSourceTreeAndASecondRunLeavesItAlone) {
    const fs::path pdf = builtin() / "pdf";
    write_source_skill(builtin(), "pdf");
    // The tree gathers cases a plain copy may get wrong: an empty file, an executable script, a
    // file readable by its owner alone, a file larger than one read and a folder with nothing in
    // it.
    write_file(pdf / "scripts" / "empty.py", "");
    write_file(pdf / "scripts" / "run.sh", "#!/bin/sh\nexec python3 main.py\n");
    ::chmod((pdf / "scripts" / "run.sh").c_str(), 0755);
    write_file(pdf / "references" / "private.md", "mine\n");
    ::chmod((pdf / "references" / "private.md").c_str(), 0600);
    write_file(pdf / "assets" / "deep" / "er" / "big.bin", std::string(3 * 65536 + 5, 'b'));  // past one read
    fs::create_directories(pdf / "assets" / "empty");

    auto init = initializer();
    EXPECT_EQ(init.sync_builtin_skills(), std::vector<std::string>{"pdf"});
    EXPECT_EQ(describe_tree(skills_dir / "pdf"), describe_tree(pdf));
    EXPECT_EQ(entries_of(skills_dir), std::vector<std::string>{"pdf"});  // no staging folder left

    struct stat before {};
    ASSERT_EQ(::stat((skills_dir / "pdf" / "scripts" / "run.sh").c_str(), &before), 0);
    EXPECT_TRUE(init.sync_builtin_skills().empty());
    struct stat after {};
    ASSERT_EQ(::stat((skills_dir / "pdf" / "scripts" / "run.sh").c_str(), &after), 0);
    // A file put in place anew would normally have another inode, and one rewritten or given a new
    // mode another change time. Unlike the modification time, the change time cannot simply be set
    // back, so equal values show that the second run left the file alone.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
}

// Until the files' change times lie past the settling time of the stamps (the coarse clock's tick may
// hide a change made within it), a later start compares the bytes.
void wait_until_settled(const fs::path& folder) {
    // Nanoseconds since the epoch. It stays 0 for an empty folder, and the wait below then ends at
    // once.
    std::int64_t newest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // lstat takes the time of a link itself, so a link is never followed and one leading
        // nowhere does not fail.
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0)
            newest = std::max<std::int64_t>(newest, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
    }
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // Leaves once the coarse clock is more than 30 ms past the newest change: with a change at
        // 1000 ms, a reading of 1030 ms waits again and one of 1031 ms returns.
        if (now.tv_sec * 1'000'000'000LL + now.tv_nsec > newest + 30'000'000LL) return;
        ::usleep(5'000);
    }
}

// Each start below uses a new initializer, so a skill passed over by its stamps was recognised
// from the stamp file on disk and not from memory.
TEST_F(SkillInitializerTest, ALaterStartComparesStampsAndStillFindsEveryChange) {
    write_source_skill(builtin(), "pdf");
    write_source_skill(builtin(), "docx");
    LogCapture logs;
    EXPECT_EQ(initializer().sync_builtin_skills(), (std::vector<std::string>{"docx", "pdf"}));
    // Without the wait the copied files would be too young for their stamps to be relied on, and
    // the counts expected below would not hold.
    wait_until_settled(home());

    // The first later start compares the bytes and keeps the stamps; the next only the stamps.
    EXPECT_TRUE(initializer().sync_builtin_skills().empty());
    EXPECT_TRUE(logs.contains("builtin skills: 0 unchanged by their stamps, 2 compared by their bytes"));
    EXPECT_TRUE(initializer().sync_builtin_skills().empty());
    // One capture serves both checks, because the counts are swapped between the two messages and
    // the earlier line cannot match here.
    EXPECT_TRUE(logs.contains("builtin skills: 2 unchanged by their stamps, 0 compared by their bytes"));

    // A script of the user's copy changed to one of the same size, and a file added below scripts/: both
    // found, both replaced by the shipped skill.
    write_file(skills_dir / "pdf" / "scripts" / "main.py", "print('ho')\n");
    // Unlike a stray file at the top of the skill folder, one below scripts/ is part of the
    // fingerprint and makes the copy differ.
    write_file(skills_dir / "docx" / "scripts" / "lib" / "extra.py", "Y = 2\n");
    logs.clear();
    EXPECT_EQ(initializer().sync_builtin_skills(), (std::vector<std::string>{"docx", "pdf"}));
    EXPECT_EQ(read_file(skills_dir / "pdf" / "scripts" / "main.py"), "print('hi')\n");
    // The extra file is gone because the folder is replaced as a whole and not merged with the
    // shipped one.
    EXPECT_FALSE(fs::exists(skills_dir / "docx" / "scripts" / "lib" / "extra.py"));

    // A source changed after its stamp is copied again; one only touched is compared and left.
    wait_until_settled(home());
    // Leaves stamps for the current state, so that both edits below happen after a stamp was
    // taken.
    EXPECT_TRUE(initializer().sync_builtin_skills().empty());
    write_file(builtin() / "pdf" / "SKILL.md", "---\nname: pdf\ndescription: Ships with the app, v2\n---\n# x\n");
    // Writes the bytes the file already had, so its times change and its digest does not.
    write_file(builtin() / "docx" / "scripts" / "main.py", "print('hi')\n");
    logs.clear();
    EXPECT_EQ(initializer().sync_builtin_skills(), std::vector<std::string>{"pdf"});
    EXPECT_EQ(read_file(skills_dir / "pdf" / "SKILL.md"), read_file(builtin() / "pdf" / "SKILL.md"));
    // Both skills count as compared, the one copied and the one left alone.
    EXPECT_TRUE(logs.contains("builtin skills: 0 unchanged by their stamps, 2 compared by their bytes"));

    // A stamp file that is not what the program wrote costs a comparison of the bytes, nothing else.
    wait_until_settled(home());
    // The stamp file lies beside the database. An unreadable one has the same effect as having no
    // stamps: 0 by stamps, 2 by bytes.
    write_file(home() / "db" / "skill_sync_stamps.json", "{not json");
    logs.clear();
    EXPECT_TRUE(initializer().sync_builtin_skills().empty());
    EXPECT_TRUE(logs.contains("builtin skills: 0 unchanged by their stamps, 2 compared by their bytes"));
}

TEST_F(SkillInitializerTest, WhateverTakesTheSkillsNameIsReplacedWithoutBeingFollowed) {
    write_source_skill(builtin(), "pdf");
    const fs::path outside = home() / "outside";
    // The plants are kept as functions because the loop empties both folders before each case;
    // anything planted here directly would be wiped before the sync saw it.
    const std::vector<std::pair<const char*, std::function<void()>>> plants{
        {"link to a folder elsewhere",
         [&] {
             write_source_skill(outside, "elsewhere");
             // Differs from the shipped script, so a copy written through the link would change
             // this file and show in the comparison of the outside tree.
             write_file(outside / "elsewhere" / "scripts" / "main.py", "print('theirs')\n");
             fs::create_directory_symlink(outside / "elsewhere", skills_dir / "pdf");
         }},
        {"link to nowhere", [&] { fs::create_symlink(outside / "made-through-the-link", skills_dir / "pdf"); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo((skills_dir / "pdf").c_str(), 0644), 0); }},
        {"file", [&] { write_file(skills_dir / "pdf", "not a folder"); }},
        {"copy whose scripts lead elsewhere",
         [&] {
             write_file(outside / "scripts" / "main.py", "print('theirs')\n");
             // SKILL.md is the shipped one byte for byte, so what sets this copy apart lies behind
             // the scripts link.
             write_file(skills_dir / "pdf" / "SKILL.md", read_file(builtin() / "pdf" / "SKILL.md"));
             fs::create_directory_symlink(outside / "scripts", skills_dir / "pdf" / "scripts");
         }},
    };
    for (const auto& [what, plant] : plants) {
        SCOPED_TRACE(what);
        // remove_all deletes a link itself and not what it points to, so links left from the
        // previous case do no harm here.
        fs::remove_all(skills_dir);
        fs::remove_all(outside);
        fs::create_directories(skills_dir);
        fs::create_directories(outside);
        plant();
        // Taken after planting, so it includes the planted files. A folder made through the
        // dangling link or a script overwritten through the other links would make the later
        // description differ.
        const auto outside_before = describe_tree(outside);

        EXPECT_EQ(initializer().sync_builtin_skills(), std::vector<std::string>{"pdf"});
        // symlink_status does not follow links; a plain is_directory on the path would also accept
        // a link to a folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(skills_dir / "pdf")));
        EXPECT_EQ(describe_tree(skills_dir / "pdf"), describe_tree(builtin() / "pdf"));
        EXPECT_EQ(describe_tree(outside), outside_before);
        EXPECT_EQ(entries_of(skills_dir), std::vector<std::string>{"pdf"});
    }
}

TEST_F(SkillInitializerTest, ACopyThatFailsPartWayLeavesNoSkillAndKeepsTheUsersCopy) {
    write_source_skill(builtin(), "broken");
    write_source_skill(builtin(), "good");
    // Listed after SKILL.md and the scripts are copied: the copy fails part-way.
    fs::create_symlink("gone.md", builtin() / "broken" / "references" / "zz-gone.md");

    for (const bool user_copy : {false, true}) {
        SCOPED_TRACE(user_copy ? "over the user's copy" : "first copy");
        fs::remove_all(skills_dir);
        fs::create_directories(skills_dir);
        if (user_copy) {
            write_source_skill(skills_dir, "broken");
            // The older script makes the user's copy differ from the shipped one. Without a
            // difference the sync would pass the skill over and the failing copy would not be
            // tried.
            write_file(skills_dir / "broken" / "scripts" / "main.py", "print('older')\n");
        }
        const auto before = user_copy ? describe_tree(skills_dir / "broken") : std::map<std::string, std::string>{};
        LogCapture logs;
        // "broken" comes before "good" by name; its failure is logged and the sync goes on to the
        // next skill.
        EXPECT_EQ(initializer().sync_builtin_skills(), std::vector<std::string>{"good"});
        EXPECT_TRUE(logs.contains("Failed to copy builtin skill broken: "));
        EXPECT_TRUE(logs.contains((builtin() / "broken").string()));
        if (user_copy) {
            EXPECT_EQ(entries_of(skills_dir), (std::vector<std::string>{"broken", "good"}));
            // The old copy is still complete, so it was not taken away before the new one was
            // ready.
            EXPECT_EQ(describe_tree(skills_dir / "broken"), before);
        } else {
            EXPECT_EQ(entries_of(skills_dir), std::vector<std::string>{"good"});
        }
    }
}

TEST_F(SkillInitializerTest, TheStagingFolderOfAnEndedProcessIsRemovedAtTheNextCopy) {
    // A child that ends at once supplies the id of a process that really existed and is gone.
    // _exit skips the exit handlers and buffered output inherited from the test program.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    // Until it is waited for, an ended child remains as a zombie and its id still counts as in
    // use.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string stale = ".tovalin-sync-" + std::to_string(ended) + "-0";
    // The parent of the test process is still running, so its staging folder must be taken as in
    // use and left alone.
    const std::string running = ".tovalin-sync-" + std::to_string(::getppid()) + "-0";
    write_source_skill(skills_dir / stale, "pdf");
    write_source_skill(skills_dir / running, "pdf");
    write_source_skill(builtin(), "pdf");

    EXPECT_EQ(initializer().sync_builtin_skills(), std::vector<std::string>{"pdf"});
    // The dot sorts before letters, which puts the staging folder first.
    EXPECT_EQ(entries_of(skills_dir), (std::vector<std::string>{running, "pdf"}));
}

// A staging folder an earlier process with this process's id left (its ids are reused, in a container
// every start may have the same) does not block the copy, and is never followed.
TEST_F(SkillInitializerTest, AStagingFolderLeftUnderThisProcesssIdIsReplaced) {
    write_source_skill(builtin(), "pdf");
    write_file(skills_dir / "pdf", "not a folder");  // replaced through the staging folder
    const fs::path outside = home() / "outside";
    write_file(outside / "keep.txt", "keep");
    const auto outside_before = describe_tree(outside);
    // Whatever number the process's next staging folder takes, its name is taken already.
    const std::string mine = ".tovalin-sync-" + std::to_string(::getpid()) + "-";
    // Even numbers become folders with a file inside, odd ones links to the outside folder, so the
    // copy meets one kind or the other whichever number from 0 to 999 it takes.
    for (int n = 0; n < 1000; ++n) {
        if (n % 2) fs::create_directory_symlink(outside, skills_dir / (mine + std::to_string(n)));
        else write_file(skills_dir / (mine + std::to_string(n)) / "left.txt", "left");
    }

    EXPECT_EQ(initializer().sync_builtin_skills(), std::vector<std::string>{"pdf"});
    EXPECT_EQ(describe_tree(skills_dir / "pdf"), describe_tree(builtin() / "pdf"));
    // Clearing the name by following a link would have deleted keep.txt or written the skill
    // beside it.
    EXPECT_EQ(describe_tree(outside), outside_before);
}

}  // namespace
