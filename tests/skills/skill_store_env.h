#pragma once
// A skills folder, a database file and an embedding service for one test: the pieces a skill store,
// a recall or a gateway is built from, all real (folders, SQLite with sqlite-vec, a socket on 127.0.0.1).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/skill/embedding_generator.h"
#include "core/skill/skill_records.h"
#include "core/skill/skill_storage.h"
#include "core/skill/skill_store.h"
#include "middleware/llm/embedding_client.h"
#include "support/fake_embeddings.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace tovalin::test {

inline constexpr int kTestDimension = 8;

class SkillStoreEnv : public TempHome {
protected:
    void SetUp() override {
        serve_embeddings(embeddings, kTestDimension);
        skills_dir = home() / "skills";
        std::filesystem::create_directories(skills_dir);
    }

    skill::SkillConfig config(std::optional<std::string> catalogue = std::nullopt, int dimension = kTestDimension) const {
        return skill::SkillConfig{.skills_dir = skills_dir,
                                  .builtin_skills_dir = home() / "builtin",
                                  .workspace_dir = home() / "workspace",
                                  .db_path = home() / "db" / "tovalin_r.db",
                                  .embedding_dimension = dimension,
                                  .cloud_catalog_url = std::move(catalogue)};
    }

    // An embedding client of the fake service, or an unconfigured one.
    std::shared_ptr<llm::EmbeddingClient> embedding_client(bool configured = true) const {
        llm::EmbeddingClientConfig c;
        c.base_url = configured ? embeddings.url("/v1") : "";
        c.model = "test-embedding";
        c.timeout = 5.0;
        return std::make_shared<llm::EmbeddingClient>(c);
    }

    std::shared_ptr<skill::SkillStore> make_store(bool embeddings_configured = true, int dimension = kTestDimension) {
        const auto c = config(std::nullopt, dimension);
        auto file = std::make_shared<skill::FileStorage>(c.skills_dir);
        file->init();
        std::shared_ptr<skill::DBStorage> db = skill::DBStorage::from_config(c);
        std::shared_ptr<skill::VectorStorage> vectors = skill::VectorStorage::from_config(c);
        auto generator = std::make_shared<skill::EmbeddingGenerator>(embedding_client(embeddings_configured));
        return std::make_shared<skill::SkillStore>(file, db, vectors, generator);
    }

    // Writes <skills>/<folder>/SKILL.md naming the skill `name` (plus an optional script).
    std::filesystem::path write_skill(const std::string& folder, const std::string& name,
                                      const std::string& description = "Does things",
                                      const std::string& extra_front_matter = "") const {
        const auto dir = skills_dir / folder;
        write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n" + extra_front_matter +
                                         "---\n# " + name + "\n\nUse it.\n");
        return dir;
    }

    FakeHttpServer embeddings;
    std::filesystem::path skills_dir;
};

}  // namespace tovalin::test
