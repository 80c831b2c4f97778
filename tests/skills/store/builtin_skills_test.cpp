// The skills shipped with the program read as skills, each with what it needs declared.

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/skill/skill_loader.h"
#include "core/skill/skill_records.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace tovalin;

// Loads the shipped skill folders straight from the source tree and holds each one against a table
// row: its name, declared dependencies, entry script and file list. The number of folders is
// compared with the table first, so a skill added or dropped without a matching row fails the
// test. A last load looks at the parameters of the one skill that other code calls with a fixed
// argument.
TEST(BuiltinSkills, AllNineLoadWithTheirDependenciesAndEntryScripts) {
    struct Case {
        const char* folder;
        std::vector<std::string> dependencies;
        const char* entry;  // "" when the skill has no script
    };
    const Case cases[] = {
        {"docx", {"python-docx"}, "scripts/docx_tool.py"},
        {"filesystem", {}, "scripts/fs_tool.py"},
        {"image-analysis", {"pillow"}, "scripts/image_tool.py"},
        {"pdf", {"pypdf"}, "scripts/pdf_tool.py"},
        {"pptx", {"python-pptx"}, "scripts/pptx_tool.py"},
        {"skill-creator", {}, "scripts/create_skill.py"},
        {"uv-pip-install", {}, "scripts/pip_install.py"},
        {"web-search", {}, ""},
        {"xlsx", {"openpyxl"}, "scripts/xlsx_tool.py"},
    };
    const fs::path root = test::source_dir() / "resources" / "builtin" / "skills";
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.is_directory()) ++folders;
    EXPECT_EQ(folders, std::size(cases));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const skill::Skill s = skill::SkillLoader::load_from_dir(root / c.folder, true);
        // The loader reports snake_case names whatever the folder is called: "image-analysis" has
        // to come back as "image_analysis".
        std::string snake = c.folder;
        for (auto& ch : snake)
            if (ch == '-') ch = '_';
        EXPECT_EQ(s.name, snake);
        EXPECT_GE(s.description.size(), 40u);
        EXPECT_EQ(s.dependencies, c.dependencies);
        if (*c.entry) {
            // Stops the test here, because the next line dereferences the optional.
            ASSERT_TRUE(s.entry_script.has_value());
            EXPECT_EQ(*s.entry_script, c.entry);
            EXPECT_TRUE(fs::is_regular_file(root / c.folder / c.entry));
            // The file list is keyed by bare file name, so "scripts/pdf_tool.py" is looked up as
            // "pdf_tool.py".
            EXPECT_TRUE(s.files.count(fs::path(c.entry).filename().string()));
        } else {
            EXPECT_TRUE(s.files.empty());
        }
    }
    // The skill the agent's create_skill tool hands requests to takes a `request`.
    const auto creator = skill::SkillLoader::load_from_dir(root / "skill-creator", true);
    ASSERT_TRUE(creator.parameters.has_value());
    EXPECT_EQ((*creator.parameters)["required"], nlohmann::ordered_json({"request"}));
}
