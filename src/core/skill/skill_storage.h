#pragma once
// The three places an installed skill lives, each behind one small interface: its folder in the skills
// folder (FileStorage), its row in the `skills` table (DBStorage) and its vector in `skill_embeddings`
// (VectorStorage). Names are the internal snake_case names; folders bear their kebab-case form.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/skill/skill_loader.h"
#include "core/skill/skill_records.h"
#include "middleware/storage/vector_storage.h"

namespace tovalin::storage {
class SkillService;
}

namespace tovalin::skill {

class SkillStorage {
public:
    virtual ~SkillStorage() = default;
    bool is_ready() const { return ready_; }
    virtual void init() = 0;
    virtual void close() = 0;
    virtual bool delete_(const std::string& name) = 0;
    virtual std::set<std::string> list_names() = 0;

protected:
    bool ready_ = false;
};

class FileStorage : public SkillStorage {
public:
    explicit FileStorage(std::filesystem::path skills_dir);

    const std::filesystem::path& skills_dir() const { return skills_dir_; }
    const SkillLoader& loader() const { return loader_; }

    void init() override;
    void close() override {}
    // Writes the skill's folder: its own source folder when that exists, else <skills>/<kebab(name)>.
    void save(const std::string& name, const Skill& skill);
    // The kebab-case folder read fully; nullopt when the folder or its SKILL.md is missing. A broken
    // SKILL.md raises the reader's error. A name that is not one safe folder name reads as missing.
    std::optional<Skill> load(const std::string& name) const;
    // The same over a listing of the loader's skill_folders() taken before (many names in a row).
    std::optional<Skill> load(const std::string& name, const SkillLoader::Folders& folders) const;
    // Removes <skills>/<kebab(name)>; true when it existed. A name that is not one safe folder name is
    // refused (false), so nothing outside the skills folder is ever removed.
    bool delete_(const std::string& name) override;
    // The snake_case names of every folder holding a SKILL.md that reads.
    std::set<std::string> list_names() override;

private:
    std::filesystem::path skills_dir_;
    SkillLoader loader_;
};

class DBStorage : public SkillStorage {
public:
    explicit DBStorage(std::shared_ptr<storage::SkillService> skill_service);
    ~DBStorage() override;

    static std::unique_ptr<DBStorage> from_config(const SkillConfig& config);

    const std::shared_ptr<storage::SkillService>& skill_service() const { return service_; }

    void init() override;
    void close() override {}
    // Upserts the row (failures are logged, never raised).
    void save(const std::string& name, const Skill& skill, std::optional<std::vector<unsigned char>> embedding = {});
    // save() of each (name, skill), all in one transaction; should that fail, each is saved alone (so one
    // bad row costs only itself). Answers how many were stored.
    int save_all(const std::vector<std::pair<std::string, Skill>>& skills);
    std::optional<Skill> load(const std::string& name);
    bool delete_(const std::string& name) override;
    std::set<std::string> list_names() override;

private:
    std::shared_ptr<storage::SkillService> service_;
};

// The skill vector table, with the storage layer's behaviour.
class VectorStorage : public storage::VectorStorage, public SkillStorage {
public:
    using storage::VectorStorage::VectorStorage;

    // A ready store over config.db_path with config.embedding_dimension.
    static std::unique_ptr<VectorStorage> from_config(const SkillConfig& config);

    void init() override;
    void close() override { storage::VectorStorage::close(); }
    bool is_ready() const { return storage::VectorStorage::is_ready(); }
    using storage::VectorStorage::save;
    // For values of unknown shape: anything but a list of numbers is refused with
    // std::invalid_argument "VectorStorage.save expects list, got {type}".
    void save_json(const std::string& name, const nlohmann::json& data);
    bool delete_(const std::string& name) override { return storage::VectorStorage::delete_(name); }
    std::set<std::string> list_names() override { return storage::VectorStorage::list_names(); }
};

}  // namespace tovalin::skill
