#pragma once
// Keeps an installed skill's three places together: its folder (the source of truth), its row and its
// vector. Folder and row work is synchronous and short; adding a skill embeds it and so is awaited.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/skill/embedding_generator.h"
#include "core/skill/skill_records.h"
#include "core/skill/skill_storage.h"

namespace tovalin::skill {

class SkillStore {
public:
    SkillStore(std::shared_ptr<FileStorage> file_storage, std::shared_ptr<DBStorage> db_storage,
               std::shared_ptr<VectorStorage> vector_storage, std::shared_ptr<EmbeddingGenerator> embedding_generator);

    static std::unique_ptr<SkillStore> from_config(const SkillConfig& config);

    const std::shared_ptr<FileStorage>& file_storage() const { return file_; }
    const std::shared_ptr<DBStorage>& db_storage() const { return db_; }
    const std::shared_ptr<VectorStorage>& vector_storage() const { return vectors_; }
    const std::shared_ptr<EmbeddingGenerator>& embedding_generator() const { return embedder_; }
    const SkillLoader* skill_loader() const { return file_ ? &file_->loader() : nullptr; }

    void close();

    // Row, then vector, of a skill whose folder is in place. A vector the table refuses (another
    // dimension, no table) raises after the row was written; no embedding means no vector, no error.
    boost::asio::awaitable<void> add_skill(Skill skill);
    // Folder, row and vector; true when the folder was deleted. Names that are not one safe folder
    // name never reach the file system.
    bool remove_skill(const std::string& name);
    std::optional<Skill> get_skill(const std::string& name) const;
    // snake_case name -> fully read skill, for every folder whose SKILL.md names it (a folder whose
    // front matter names another skill is left out, as its kebab-case folder does not exist).
    std::map<std::string, Skill> list_all_skills();
    // The same skills without their texts (content, files and references empty): what a listing shows.
    // A folder unchanged since it was last read is not read again.
    std::map<std::string, Skill> list_skill_heads();
    // Reads <skills>/<snake(last component of path)> (whatever the path's parent) and adds it.
    // std::runtime_error "Cannot load skill from {path}" when nothing is there.
    boost::asio::awaitable<Skill> load_from_path(std::filesystem::path path);

    boost::asio::awaitable<int> refresh_from_disk();
    int sync_from_disk();
    int sync_vectors(const std::map<std::string, std::vector<float>>& vectors);
    std::vector<std::string> cleanup_orphans();

private:
    std::shared_ptr<FileStorage> file_;
    std::shared_ptr<DBStorage> db_;
    std::shared_ptr<VectorStorage> vectors_;
    std::shared_ptr<EmbeddingGenerator> embedder_;
};

}  // namespace tovalin::skill
