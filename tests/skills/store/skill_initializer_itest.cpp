// Start-up synchronisation against real folders, a real SQLite file with its vector table and the fake
// embedding service on 127.0.0.1.

#include <cstdio>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/skill/skill_initializer.h"
#include "skills/skill_store_env.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace fs = std::filesystem;
using namespace tovalin;
using namespace tovalin::test;

namespace {

class SkillInitializerTest : public SkillStoreEnv {
protected:
    fs::path builtin() const { return home() / "builtin"; }

    void write_source_skill(const fs::path& root, const std::string& folder) const {
        write_file(root / folder / "SKILL.md", "---\nname: " + folder + "\ndescription: Ships with the app\n---\n# x\n");
        write_file(root / folder / "scripts" / "main.py", "print('hi')\n");
        write_file(root / folder / "scripts" / "lib" / "helper.py", "X = 1\n");
        write_file(root / folder / "references" / "notes.md", "notes\n");
    }

    skill::SkillInitializer initializer() const { return skill::SkillInitializer(config(), home()); }
};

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
    EXPECT_EQ(keys, (std::vector<std::string>{"SKILL.md", "scripts/big.bin", "scripts/lib/helper.py", "scripts/main.py"}));
    for (const auto& [rel, entry] : fp) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(entry.first, fs::file_size(builtin() / "pdf" / rel));
        EXPECT_EQ(entry.second, run_sha256sum(builtin() / "pdf" / rel));
    }
}

TEST_F(SkillInitializerTest, CopiesOnlyWhatIsMissingOrChangedWithTheReason) {
    for (const char* name : {"a-missing", "b-nomd", "c-refs", "d-script", "e-same"}) write_source_skill(builtin(), name);
    // Hidden folders and folders without SKILL.md are not skills.
    write_source_skill(builtin(), ".hidden");
    write_file(builtin() / "not-a-skill" / "readme.txt", "x");

    for (const char* name : {"b-nomd", "c-refs", "d-script", "e-same"})
        fs::copy(builtin() / name, skills_dir / name, fs::copy_options::recursive);
    fs::remove(skills_dir / "b-nomd" / "SKILL.md");
    write_file(skills_dir / "c-refs" / "references" / "notes.md", "user changed the notes\n");
    write_file(skills_dir / "d-script" / "scripts" / "lib" / "helper.py", "X = 2\n");
    write_file(skills_dir / "e-same" / "user-data.txt", "kept");

    LogCapture logs;
    auto init = initializer();
    EXPECT_EQ(init.sync_builtin_skills(), (std::vector<std::string>{"a-missing", "b-nomd", "d-script"}));
    EXPECT_TRUE(logs.contains("Synced builtin skill: a-missing \u2192 " + (skills_dir / "a-missing").string() + " (missing)"));
    EXPECT_TRUE(logs.contains("Synced builtin skill: b-nomd \u2192 " + (skills_dir / "b-nomd").string() + " (no_skill_md)"));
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
    const skill::SkillConfig same{.skills_dir = skills_dir, .builtin_skills_dir = skills_dir / "." / ".." / "skills",
                                  .db_path = home() / "db" / "tovalin_r.db"};
    EXPECT_TRUE(skill::SkillInitializer(same, home()).sync_builtin_skills().empty());
    EXPECT_TRUE(initializer().sync_builtin_skills().empty());  // home()/builtin does not exist
    EXPECT_FALSE(initializer().workspace_dir().has_value());
}

TEST_F(SkillInitializerTest, WorkspaceSkillsComeFromTheCheckoutAboveTheStartFolder) {
    const fs::path checkout = home() / "checkout";
    write_file(checkout / "CMakeLists.txt", "");
    write_source_skill(checkout / "workspace" / "skills", "team-skill");
    fs::create_directories(checkout / "src" / "deep");
    skill::SkillInitializer init(config(), checkout / "src" / "deep");
    ASSERT_TRUE(init.workspace_dir().has_value());
    EXPECT_EQ(*init.workspace_dir(), checkout / "workspace" / "skills");
    EXPECT_EQ(init.sync_workspace_skills(), std::vector<std::string>{"team-skill"});
    EXPECT_TRUE(fs::exists(skills_dir / "team-skill" / "scripts" / "main.py"));
}

TEST_F(SkillInitializerTest, AlignsFilesRowsAndVectors) {
    write_source_skill(builtin(), "pdf-tools");
    write_skill("kept-skill", "kept_skill");
    write_skill("gone-skill", "gone_skill");
    auto store = make_store();
    run_async(store->add_skill(*store->file_storage()->load("gone_skill")));
    // A vector kept under its kebab-case id counts for the snake_case folder name.
    run_async(store->add_skill(*store->file_storage()->load("kept_skill")));
    const auto kept_vec = store->vector_storage()->list_names();
    ASSERT_EQ(kept_vec.count("kept_skill"), 1u);
    std::vector<float> v(kTestDimension, 0.5f);
    store->vector_storage()->delete_("kept_skill");
    store->vector_storage()->save("kept-skill", v);
    fs::remove_all(skills_dir / "gone-skill");

    auto result = run_async(initializer().initialize(store));
    std::vector<std::string> keys;
    for (const auto& [k, _] : result.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"builtin_synced", "workspace_synced", "refreshed", "db_synced",
                                              "orphans_cleaned", "vector_synced", "alignment"}));
    EXPECT_EQ(result["builtin_synced"], nlohmann::ordered_json({"pdf-tools"}));
    EXPECT_EQ(result["orphans_cleaned"], nlohmann::ordered_json({"gone_skill"}));
    const auto& a = result["alignment"];
    EXPECT_EQ(a["file_count"], 2);
    EXPECT_EQ(a["missing_in_db"], nlohmann::ordered_json({"pdf_tools"}));
    EXPECT_EQ(a["missing_in_vector"], nlohmann::ordered_json({"pdf_tools"}));
    EXPECT_EQ(a["orphan_in_db"], nlohmann::ordered_json({"gone_skill"}));
    EXPECT_EQ(a["orphan_in_vector"], nlohmann::ordered_json({"gone_skill"}));
    EXPECT_EQ(result["db_synced"], 1);
    EXPECT_EQ(result["vector_synced"], 1);
    EXPECT_EQ(result["refreshed"], 2);

    EXPECT_EQ(store->db_storage()->list_names(), (std::set<std::string>{"kept_skill", "pdf_tools"}));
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
    for (int start = 0; start < 2; ++start) {
        test::LogCapture logs;
        auto result = run_async(initializer().initialize(store));
        EXPECT_EQ(result["vector_synced"], 0);
        EXPECT_EQ(result["alignment"]["missing_in_vector"], nlohmann::ordered_json({"one", "two"}));
        // Said once for the start, not asked of the missing service once per skill.
        EXPECT_TRUE(logs.contains("[SkillInitializer] Embedding generator not available, skip vector repair"));
        EXPECT_FALSE(logs.contains("Failed to generate embedding"));
    }
    EXPECT_EQ(store->db_storage()->list_names(), (std::set<std::string>{"one", "two"}));
}

}  // namespace
