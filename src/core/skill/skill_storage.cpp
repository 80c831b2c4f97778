/*
 * Stores, reads, lists and removes skills in three places: folders on disk, database rows and
 * embedding vectors. On disk a name becomes a kebab-case folder that must pass a safety check, and
 * loading is left to the loader; rows are keyed by the snake_case name and reached through a
 * shared service. The two from_config factories return a store already initialised, while one
 * built directly needs init() before it reports ready. Disk errors mostly reach the caller,
 * whereas row operations log a failure and answer as if nothing was found. The stores don't call
 * one another, so keeping them in step is up to the caller.
 */
#include "core/skill/skill_storage.h"

#include <nlohmann/json.hpp>

#include "core/skill/skill_builder.h"
#include "core/utils/name_case.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "middleware/storage/skill_service.h"
#include "utils/logger.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {
std::shared_ptr<spdlog::logger> storage_log() { return get_logger("core.skill.skill_store"); }

// The folder of a skill name inside `root`, or nullopt when the name is not one safe folder name.
std::optional<fs::path> folder_of(const fs::path& root, const std::string& name) {
    // The check runs on the converted name, since that is what gets joined to the root:
    // "calculate_sum" gives <root>/calculate-sum.
    const auto kebab = to_kebab_case(name);
    if (!is_safe_skill_folder_name(kebab)) return std::nullopt;
    return root / kebab;
}

// Whether the skill's own folder may hold a skill: a safe name, and not a folder without its SKILL.md.
bool may_hold_skill(const fs::path& root, const std::string& name) {
    // A folder that doesn't exist at all still passes, which leaves the loader to decide; only a
    // directory present without its SKILL.md is turned down here. The error_code overloads make an
    // unreadable path count as false instead of throwing.
    const auto folder = folder_of(root, name);
    std::error_code ec;
    if (!folder) return false;
    return !(fs::is_directory(*folder, ec) && !fs::is_regular_file(*folder / "SKILL.md", ec));
}
}  // namespace

// ---- folders ------------------------------------------------------------------------------------------

FileStorage::FileStorage(fs::path skills_dir) : skills_dir_(std::move(skills_dir)), loader_(skills_dir_) {}

// Harmless to repeat, as an existing folder is left alone. If the folder can't be created the
// exception leaves ready_ false.
void FileStorage::init() {
    fs::create_directories(skills_dir_);
    ready_ = true;
    SPDLOG_LOGGER_INFO(storage_log(), "FileStorage initialized: {}", skills_dir_.string());
}

void FileStorage::save(const std::string& name, const Skill& skill) {
    fs::path target;
    std::error_code ec;
    // A source_dir that no longer exists on disk is passed over, and the skill is then written to
    // the folder derived from its name.
    if (skill.source_dir && fs::is_directory(fs::path(*skill.source_dir), ec)) {
        target = fs::path(*skill.source_dir);
    } else {
        auto folder = folder_of(skills_dir_, name);
        if (!folder) throw std::invalid_argument("Invalid skill name: " + name);
        target = *folder;
    }
    SkillBuilder::build(skill, target);
    SPDLOG_LOGGER_DEBUG(storage_log(), "Saved skill to disk: {}", target.string());
}

std::optional<Skill> FileStorage::load(const std::string& name) const {
    if (!may_hold_skill(skills_dir_, name)) return std::nullopt;
    return loader_.load(name);
}

// The listing spares the loader a scan per name, but the folder check still looks at the disk as
// it is now.
std::optional<Skill> FileStorage::load(const std::string& name, const SkillLoader::Folders& folders) const {
    if (!may_hold_skill(skills_dir_, name)) return std::nullopt;
    return loader_.load(name, folders);
}

bool FileStorage::delete_(const std::string& name) {
    auto folder = folder_of(skills_dir_, name);
    // When the kebab-case folder has no SKILL.md, the loader is asked which folder the name
    // belongs to. If it knows of none, the kebab-case folder stays the target, so a leftover
    // directory without a SKILL.md is removed too.
    if (folder) {
        std::error_code ec;
        if (!fs::is_regular_file(*folder / "SKILL.md", ec))
            if (auto owner = loader_.folder_of(name)) folder = *owner;
    }
    if (!folder) {
        SPDLOG_LOGGER_WARN(storage_log(), "Refusing to delete skill with unsafe name: {}", name);
        return false;
    }
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as present. remove_all then
    // deletes a link itself and not what it points to.
    if (!fs::exists(fs::symlink_status(*folder, ec))) return false;
    // This overload throws on failure, so true is returned only after the removal went through.
    fs::remove_all(*folder);
    SPDLOG_LOGGER_INFO(storage_log(), "Deleted skill directory: {}", folder->string());
    return true;
}

std::set<std::string> FileStorage::list_names() {
    std::set<std::string> names;
    std::error_code ec;
    // A missing skills folder gives an empty set, not an error.
    if (!fs::is_directory(skills_dir_, ec)) return names;
    for (auto& [name, folder] : loader_.skill_folders()) names.insert(name);
    return names;
}

// ---- rows -------------------------------------------------------------------------------------------

DBStorage::DBStorage(std::shared_ptr<storage::SkillService> skill_service) : service_(std::move(skill_service)) {}
DBStorage::~DBStorage() = default;

std::unique_ptr<DBStorage> DBStorage::from_config(const SkillConfig& config) {
    const fs::path db_path(config.db_path);
    // A bare file name such as "skills.db" has an empty parent path, so there is no directory to
    // create.
    if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
    const auto url = storage::db_url_from_path(db_path);
    auto manager = storage::DatabaseManager::from_config(url);
    // The tables must exist before the service runs its first query.
    storage::create_tables(manager->engine());
    auto db = std::make_unique<DBStorage>(std::make_shared<storage::SkillService>(manager));
    db->init();
    SPDLOG_LOGGER_INFO(storage_log(), "DBStorage created from config: {}", url);
    return db;
}

void DBStorage::init() {
    // Readiness means only that a service was supplied; no query is made. Without one, the other
    // methods return empty, false or zero, or do nothing.
    ready_ = service_ != nullptr;
    if (ready_) SPDLOG_LOGGER_INFO(storage_log(), "DBStorage initialized");
    else SPDLOG_LOGGER_WARN(storage_log(), "DBStorage: no skill_service provided");
}

namespace {

std::string display_name_of(const Skill& skill) {
    // The source folder's name wins over the skill's own: a skill named "adder" kept in
    // skills/calculate-sum is displayed as "calculate-sum".
    return to_kebab_case(skill.source_dir ? fs::path(*skill.source_dir).filename().string() : skill.name);
}

}  // namespace

int DBStorage::save_all(const std::vector<std::pair<std::string, Skill>>& skills) {
    if (!service_ || skills.empty()) return 0;
    std::vector<storage::SkillCreate> rows;
    rows.reserve(skills.size());
    for (const auto& [name, skill] : skills) {
        storage::SkillCreate create;
        // An empty key falls back to the skill's own name, the same rule save() applies, so both
        // paths address the same row.
        create.name = to_snake_case(name.empty() ? skill.name : name);
        create.display_name = display_name_of(skill);
        create.description = skill.description;
        create.source_type = storage::SkillSourceType::LOCAL;
        create.local_path = skill.source_dir ? fs::path(*skill.source_dir).string() : std::string();
        rows.push_back(std::move(create));
    }
    try {
        return service_->save_local(rows);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(storage_log(), "Failed to save {} skills to DB at once ({}); saving each alone", rows.size(),
                           e.what());
    }
    // save() catches and logs its own exceptions, so a row that fails doesn't stop the ones after
    // it.
    for (const auto& [name, skill] : skills) save(name, skill);
    return static_cast<int>(skills.size());
}

void DBStorage::save(const std::string& name, const Skill& skill, std::optional<std::vector<unsigned char>> embedding) {
    if (!service_) return;
    try {
        const auto row_name = to_snake_case(name.empty() ? skill.name : name);
        const auto display_name = display_name_of(skill);
        // Looking the name up first decides between update and insert. The update record carries
        // the description alone.
        if (auto row = service_->get_by_name(row_name)) {
            storage::SkillUpdate update;
            update.description = skill.description;
            service_->update(row->id, update);
            SPDLOG_LOGGER_DEBUG(storage_log(), "Updated skill in DB: {}", row_name);
        } else {
            storage::SkillCreate create;
            create.name = row_name;
            create.display_name = display_name;
            create.description = skill.description;
            create.source_type = storage::SkillSourceType::LOCAL;
            create.local_path = skill.source_dir ? fs::path(*skill.source_dir).string() : std::string();
            if (embedding) create.embedding = std::move(*embedding);
            service_->create(create);
            SPDLOG_LOGGER_DEBUG(storage_log(), "Created skill in DB: {} (display_name: {})", row_name, display_name);
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(storage_log(), "Failed to save skill '{}' to DB: {}", name, e.what());
    }
}

// Rebuilds a light skill from its row: name, description and source folder, with blank content.
// The name is looked up exactly as given, so it must already be in the stored snake_case form.
// Errors, including those from Skill::create, are logged and read as a missing skill.
std::optional<Skill> DBStorage::load(const std::string& name) {
    if (!service_) return std::nullopt;
    try {
        auto row = service_->get_by_name(name);
        if (!row) return std::nullopt;
        Skill skill;
        skill.name = row->name;
        skill.description = row->description.value_or("");
        skill.content = "";
        // Rows for skills without a source folder hold an empty path, which is turned back into an
        // unset source_dir here.
        if (row->local_path && !row->local_path->empty()) skill.source_dir = *row->local_path;
        return Skill::create(std::move(skill));  // infers the execution mode from the folder
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(storage_log(), "Failed to load skill '{}' from DB: {}", name, e.what());
        return std::nullopt;
    }
}

bool DBStorage::delete_(const std::string& name) {
    if (!service_) return false;
    try {
        // The service deletes by id, hence the lookup first. False covers a missing row as well as
        // a logged failure.
        auto row = service_->get_by_name(name);
        if (!row) return false;
        const bool deleted = service_->delete_(row->id);
        if (deleted) SPDLOG_LOGGER_DEBUG(storage_log(), "Deleted skill from DB: {}", name);
        return deleted;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(storage_log(), "Failed to delete skill '{}' from DB: {}", name, e.what());
        return false;
    }
}

std::set<std::string> DBStorage::list_names() {
    if (!service_) return {};
    try {
        return service_->list_all_names();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(storage_log(), "Failed to list skill names from DB: {}", e.what());
        // An empty set can therefore mean a failed query as well as an empty table.
        return {};
    }
}

// ---- vectors ----------------------------------------------------------------------------------------

std::unique_ptr<VectorStorage> VectorStorage::from_config(const SkillConfig& config) {
    const fs::path db_path(config.db_path);
    if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
    auto store = std::make_unique<VectorStorage>(db_path, static_cast<int>(config.embedding_dimension));
    store->init();
    return store;
}

void VectorStorage::init() {
    // The qualified call runs the storage layer's own init; unqualified, it would call this method
    // again without end.
    storage::VectorStorage::init();
    // Both bases keep their own readiness, and SkillStorage::is_ready() isn't virtual. Without
    // this copy, a caller holding a SkillStorage reference would see the store as not ready.
    SkillStorage::ready_ = storage::VectorStorage::is_ready();
}

void VectorStorage::save_json(const std::string& name, const nlohmann::json& data) {
    if (!data.is_array()) throw std::invalid_argument(std::string("VectorStorage.save expects list, got ") + data.type_name());
    std::vector<float> vector;
    vector.reserve(data.size());
    // Every element is checked before anything is stored, so a bad last item leaves the table
    // untouched. Numbers are narrowed to float: [1, 2.5] becomes {1.0f, 2.5f}. An empty array
    // passes this loop and is handed on as an empty vector.
    for (const auto& v : data) {
        if (!v.is_number()) throw std::invalid_argument(std::string("VectorStorage.save expects list, got ") + data.type_name());
        vector.push_back(v.get<float>());
    }
    storage::VectorStorage::save(name, vector);
}

}  // namespace tovalin::skill
