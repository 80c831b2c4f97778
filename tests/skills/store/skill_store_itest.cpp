// The skill store over a real skills folder, SQLite file (rows and sqlite-vec vectors) and a fake
// embeddings service on 127.0.0.1.
#include <gtest/gtest.h>

#include "core/utils/name_case.h"
#include "middleware/storage/skill_service.h"
#include "skills/skill_store_env.h"
#include "support/log_capture.h"
#include "support/run_async.h"

using namespace tovalin;
using namespace tovalin::skill;
namespace fs = std::filesystem;

namespace {

// Checks that a skill store keeps skill folders, database rows and vectors in step when skills are
// added, removed, loaded or cleaned up. Each test first creates the store, since the pointer is
// empty until then and some tests need another vector size or no embedding service. Skills are
// written as folders, passed through the store and read back from the row and vector storages.
// Skills added through the store are keyed there by snake_case name, whatever their folder is
// called.
class Store : public test::SkillStoreEnv {
protected:
    std::set<std::string> rows() { return store->db_storage()->list_names(); }
    std::set<std::string> vectors() { return store->vector_storage()->list_names(); }
    // Reads the skill from its folder first, so the folder must exist. The ASSERT leaves just this
    // helper when it fails; the calling test goes on.
    void add(const std::string& name) {
        auto skill = store->get_skill(name);
        ASSERT_TRUE(skill) << name;
        test::run_async(store->add_skill(*skill));
    }
    // Keeps the order the store lists in, so the tests that compare it check that order too.
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        for (const auto& [name, skill] : store->list_all_skills()) names.push_back(name);
        return names;
    }

    std::shared_ptr<SkillStore> store;
    test::LogCapture logs;
};

}  // namespace

TEST_F(Store, AddingTwiceKeepsOneRowAndOneVector) {
    store = make_store();
    const auto dir = write_skill("pdf-tools", "pdf-tools", "Reads PDF files");
    add("pdf_tools");
    // Same folder, new description. The second add asks by the kebab-case name and must update the
    // existing row.
    write_skill("pdf-tools", "pdf-tools", "Reads and writes PDF files");
    add("pdf-tools");

    EXPECT_EQ(rows(), std::set<std::string>{"pdf_tools"});
    EXPECT_EQ(vectors(), std::set<std::string>{"pdf_tools"});
    const auto row = store->db_storage()->skill_service()->get_by_name("pdf_tools");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->description, "Reads and writes PDF files");
    EXPECT_EQ(row->display_name, "pdf-tools");
    EXPECT_EQ(row->source_type, "local");
    EXPECT_EQ(row->local_path, dir.string());
    // The stored vector is the one of the refreshed text.
    const auto vector = store->vector_storage()->load("pdf_tools");
    ASSERT_TRUE(vector);
    // The embedded text is the name in separate words, " | " and the description. A vector kept
    // from the first add would be that of "pdf tools | Reads PDF files".
    EXPECT_EQ(*vector, test::fake_embedding("pdf tools | Reads and writes PDF files", test::kTestDimension));
    EXPECT_TRUE(logs.contains("Added skill: pdf_tools (id: pdf_tools)"));
}

TEST_F(Store, ARowReadBackAlwaysHasItsExecutionMode) {
    store = make_store();
    write_skill("notes", "notes", "Knowledge only");
    const auto scripted = write_skill("runner", "runner", "Runs a script");
    // The script is the one thing in kind that sets the two skills apart: with it the mode is
    // PLAYBOOK, without it KNOWLEDGE.
    test::write_file(scripted / "scripts" / "run.py", "print(1)\n");
    add("notes");
    add("runner");
    struct Case { const char* name; ExecutionMode mode; };
    for (const auto& c : {Case{"notes", ExecutionMode::KNOWLEDGE}, Case{"runner", ExecutionMode::PLAYBOOK}}) {
        SCOPED_TRACE(c.name);
        const auto row = store->db_storage()->load(c.name);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->execution_mode, c.mode);
    }
}

TEST_F(Store, EveryNameFormFindsAndRemovesTheKebabFolder) {
    store = make_store();
    // Each round writes and adds the skill again, because the removal before it took the folder,
    // the row and the vector.
    for (const char* form : {"pdf-tools", "pdf_tools", "PdfTools"}) {
        SCOPED_TRACE(form);
        write_skill("pdf-tools", "pdf_tools");
        add("pdf_tools");
        EXPECT_EQ(listed(), std::vector<std::string>{"pdf_tools"});
        EXPECT_TRUE(store->remove_skill(form));
        EXPECT_FALSE(fs::exists(skills_dir / "pdf-tools"));
        EXPECT_TRUE(rows().empty());
        EXPECT_TRUE(vectors().empty());
    }
    EXPECT_TRUE(logs.contains("Removed skill: PdfTools (internal: pdf_tools, storage: pdf-tools)"));
}

TEST_F(Store, ASkillIsFoundInTheFolderThatHoldsItsName) {
    store = make_store();
    // Folder and name have nothing in common, so turning the name into a folder name cannot find
    // this skill; the name in SKILL.md has to be read.
    write_skill("report", "pdf_tools");
    write_skill("web-search", "web-search");
    EXPECT_EQ(store->file_storage()->list_names(), (std::set<std::string>{"pdf_tools", "web_search"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{"pdf_tools", "web_search"}));
    ASSERT_TRUE(store->get_skill("pdf_tools"));
    EXPECT_EQ(*store->get_skill("pdf_tools")->source_dir, (skills_dir / "report").string());

    // A broken SKILL.md is skipped with a warning; the others are still listed.
    test::write_file(skills_dir / "broken" / "SKILL.md", "no front matter here\n");
    EXPECT_EQ(listed(), (std::vector<std::string>{"pdf_tools", "web_search"}));
    EXPECT_TRUE(logs.contains("Failed to load skill from 'broken'"));
}

TEST_F(Store, RemovingWithoutAFolderStillClearsRowAndVector) {
    store = make_store();
    write_skill("ghost", "ghost");
    add("ghost");
    fs::remove_all(skills_dir / "ghost");
    // The result speaks of the folder alone: false here, although the row and the vector are
    // deleted.
    EXPECT_FALSE(store->remove_skill("ghost"));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(vectors().empty());
}

TEST_F(Store, HostileNamesNeverReachOutsideTheSkillsFolder) {
    store = make_store();
    test::write_file(home() / "precious" / "SKILL.md", "---\nname: precious\ndescription: x\n---\n");
    write_skill("keep", "keep");
    // "../precious" would lead to the real skill planted above, an absolute path would replace the
    // skills folder when joined to it, and an empty name would mean the skills folder itself.
    for (const char* name : {"../precious", "..", "/tmp", "..\\precious", ".hidden", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store->remove_skill(name));
        EXPECT_FALSE(store->get_skill(name));
    }
    EXPECT_TRUE(fs::exists(home() / "precious" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(skills_dir / "keep" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(skills_dir));
}

TEST_F(Store, LoadFromPathReadsTheFolderOfThatNameInsideTheSkillsFolder) {
    store = make_store();
    test::write_file(home() / "elsewhere" / "pdf-tools" / "SKILL.md", "---\nname: pdf-tools\ndescription: outside\n---\n");
    EXPECT_THROW(
        {
            try {
                test::run_async(store->load_from_path(home() / "elsewhere" / "pdf-tools"));
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot load skill from " + (home() / "elsewhere" / "pdf-tools").string());
                // Thrown on after the message check, so that the surrounding EXPECT_THROW still
                // sees the exception.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(rows().empty());

    write_skill("pdf-tools", "pdf-tools", "inside");
    // The same outside path now works, because its last part names a folder inside the skills
    // folder. The description "inside" shows which of the two was read.
    const auto skill = test::run_async(store->load_from_path(home() / "elsewhere" / "pdf-tools"));
    EXPECT_EQ(skill.description, "inside");
    EXPECT_EQ(rows(), std::set<std::string>{"pdf_tools"});
    EXPECT_EQ(vectors(), std::set<std::string>{"pdf_tools"});
}

TEST_F(Store, WithoutEmbeddingsARowAndNoVector) {
    store = make_store(/*embeddings_configured=*/false);
    // Ready does not mean that a service is configured; that comes out when an embedding is asked
    // for.
    EXPECT_TRUE(store->embedding_generator()->is_ready());
    write_skill("notes", "notes");
    add("notes");
    EXPECT_EQ(rows(), std::set<std::string>{"notes"});
    EXPECT_TRUE(vectors().empty());
    EXPECT_TRUE(logs.contains("Failed to generate embedding: Embedding service not configured"));
    // No embedding was ever received, so there is no length to report.
    EXPECT_FALSE(store->embedding_generator()->dimension());
}

TEST_F(Store, AVectorOfAnotherDimensionFailsAfterTheRow) {
    // The service returns 8 numbers while the vector table is made for 16, so saving the vector
    // fails when the row is already written.
    store = make_store(/*embeddings_configured=*/true, /*dimension=*/16);
    write_skill("notes", "notes");
    auto skill = store->get_skill("notes");
    ASSERT_TRUE(skill);
    EXPECT_ANY_THROW(test::run_async(store->add_skill(*skill)));
    EXPECT_EQ(rows(), std::set<std::string>{"notes"});
    EXPECT_TRUE(vectors().empty());
    // The generator reports the length it received, 8, and not the configured 16.
    EXPECT_EQ(store->embedding_generator()->dimension(), std::optional<std::size_t>(test::kTestDimension));
}

TEST_F(Store, VectorSaveRefusesAnythingButAList) {
    store = make_store();
    try {
        // A brace list holding one pair that starts with a string becomes a JSON object, hence
        // "object" in the message.
        store->vector_storage()->save_json("x", nlohmann::json{{"a", 1}});
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "VectorStorage.save expects list, got object");
    }
    store->vector_storage()->save_json("x", nlohmann::json(std::vector<float>(test::kTestDimension, 0.5f)));
    EXPECT_EQ(vectors(), std::set<std::string>{"x"});
}

TEST_F(Store, UpkeepAlignsRowsAndVectorsWithTheFolders) {
    store = make_store();
    write_skill("alpha", "alpha");
    write_skill("beta-tool", "beta-tool");
    EXPECT_EQ(test::run_async(store->refresh_from_disk()), 2);
    EXPECT_EQ(rows(), (std::set<std::string>{"alpha", "beta_tool"}));

    fs::remove_all(skills_dir / "alpha");
    store->vector_storage()->save("Orphan-Vec", std::vector<float>(test::kTestDimension, 1.0f));
    const auto cleaned = store->cleanup_orphans();
    // "alpha" had both a row and a vector but is listed once, and the stray vector appears under
    // the name it was stored with.
    EXPECT_EQ(cleaned, (std::vector<std::string>{"alpha", "Orphan-Vec"}));
    EXPECT_EQ(rows(), std::set<std::string>{"beta_tool"});
    EXPECT_EQ(vectors(), std::set<std::string>{"beta_tool"});
    // Counts the one folder left, although its row already exists.
    EXPECT_EQ(store->sync_from_disk(), 1);
}
