/*
 * Installs, lists, reloads and removes skills by driving three storages and an embedder, each held
 * by shared pointer and skipped when null. A skill read from its folder goes to add_skill, which
 * writes the row and then the vector under one snake_case key, while the folder goes by the
 * kebab-case form. Listing and refreshing log a folder that throws and carry on, whereas
 * load_from_path passes the error to its caller. The sync methods refill rows or vectors alone,
 * and cleanup_orphans drops entries that no folder backs.
 */
#include "core/skill/skill_store.h"

#include <algorithm>

#include "core/utils/name_case.h"
#include "utils/logger.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {
std::shared_ptr<spdlog::logger> store_log() { return get_logger("core.skill.skill_store"); }
}  // namespace

SkillStore::SkillStore(std::shared_ptr<FileStorage> file_storage, std::shared_ptr<DBStorage> db_storage,
                       std::shared_ptr<VectorStorage> vector_storage,
                       std::shared_ptr<EmbeddingGenerator> embedding_generator)
    : file_(std::move(file_storage)),
      db_(std::move(db_storage)),
      vectors_(std::move(vector_storage)),
      embedder_(std::move(embedding_generator)) {}

std::unique_ptr<SkillStore> SkillStore::from_config(const SkillConfig& config) {
    auto file = std::make_shared<FileStorage>(fs::path(config.skills_dir));
    // Runs before the other parts are built, so a throw here leaves no database or vector storage
    // opened.
    file->init();
    std::shared_ptr<DBStorage> db = DBStorage::from_config(config);
    std::shared_ptr<VectorStorage> vectors = VectorStorage::from_config(config);
    std::shared_ptr<EmbeddingGenerator> embedder = EmbeddingGenerator::from_config(config);
    SPDLOG_LOGGER_INFO(store_log(), "Embedding generator created from config");
    auto store = std::make_unique<SkillStore>(std::move(file), std::move(db), std::move(vectors), std::move(embedder));
    SPDLOG_LOGGER_INFO(store_log(), "SkillStore created from config");
    return store;
}

void SkillStore::close() {
    if (file_) file_->close();
    if (db_) db_->close();
    if (vectors_) vectors_->close();
}

// Taken by value so that the coroutine frame owns the skill while the embedding is awaited; a
// reference could dangle by then.
awaitable<void> SkillStore::add_skill(Skill skill) {
    const auto internal = to_snake_case(skill.name);
    if (db_) db_->save(internal, skill);
    if (embedder_) {
        auto vector = co_await embedder_->generate_for_skill(skill);
        // An empty embedding result skips the save, so a vector stored earlier under this key is
        // not touched here.
        if (vector && vectors_) vectors_->save(internal, *vector);
    }
    SPDLOG_LOGGER_INFO(store_log(), "Added skill: {} (id: {})", internal, internal);
}

bool SkillStore::remove_skill(const std::string& name) {
    std::optional<Skill> found;
    try {
        found = get_skill(name);
        // When the name finds no folder, the row may still know it: a source_dir of
        // /skills/web-search gives the name web-search for a second load.
        if (!found && db_) {
            if (auto row = db_->load(to_snake_case(name)); row && row->source_dir && file_) {
                found = file_->load(fs::path(*row->source_dir).filename().string());
            }
        }
    } catch (const std::exception& e) {
        // A broken SKILL.md must not keep a skill from being removed.
        SPDLOG_LOGGER_WARN(store_log(), "Failed to load skill '{}': {}", name, e.what());
    }
    // A loaded skill's own name decides the key; otherwise the given name does, so the deletes are
    // still tried for a skill whose folder is gone or unreadable. For web_search the folder is
    // web-search.
    const auto internal = to_snake_case(found ? found->name : name);
    const auto storage_name = to_kebab_case(internal);
    const bool folder_deleted = file_ && file_->delete_(storage_name);
    if (db_) db_->delete_(internal);
    if (vectors_ && vectors_->is_ready()) vectors_->delete_(internal);
    if (folder_deleted)
        SPDLOG_LOGGER_INFO(store_log(), "Removed skill: {} (internal: {}, storage: {})", name, internal, storage_name);
    // Reports the folder only: a call that deleted just a row or a vector returns false.
    return folder_deleted;
}

std::optional<Skill> SkillStore::get_skill(const std::string& name) const {
    if (!file_) return std::nullopt;
    return file_->load(name);
}

std::map<std::string, Skill> SkillStore::list_all_skills() {
    std::map<std::string, Skill> skills;
    if (!file_) return skills;
    // One pass over the folders decides which folder holds each name; each winner is then read fully.
    for (const auto& [name, folder] : file_->loader().skill_folders()) {
        // Caught per folder, so one unreadable skill costs its own entry and the others are still
        // listed.
        try {
            skills.emplace(name, SkillLoader::load_from_dir(folder, true));
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(store_log(), "Failed to load skill '{}': {}", name, e.what());
        }
    }
    return skills;
}

std::map<std::string, Skill> SkillStore::list_skill_heads() {
    std::map<std::string, Skill> skills;
    if (!file_) return skills;
    const SkillLoader& loader = file_->loader();
    for (const auto& [name, folder] : loader.skill_folders()) {
        try {
            skills.emplace(name, loader.load_head(folder));
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(store_log(), "Failed to load skill '{}': {}", name, e.what());
        }
    }
    return skills;
}

awaitable<Skill> SkillStore::load_from_path(fs::path path) {
    auto last = path.filename();
    // A trailing slash leaves filename() empty, so /tmp/web_search/ takes web_search from the
    // parent path and then looks for web-search in the skills folder.
    if (last.empty()) last = path.parent_path().filename();
    std::optional<Skill> skill;
    if (file_) {
        // The folder of that name inside the skills folder, as long as its skill's name is not held by
        // another folder (one name, one folder).
        const auto folder = file_->skills_dir() / to_kebab_case(to_snake_case(last.string()));
        std::error_code ec;
        if (is_safe_skill_folder_name(to_kebab_case(to_snake_case(last.string()))) && fs::is_regular_file(folder / "SKILL.md", ec)) {
            Skill read = SkillLoader::load_from_dir(folder, true);
            const auto owner = file_->loader().folder_of(read.name);
            // equivalent compares what is on disk, not the spelling, so a symlink to the folder
            // counts as the same one. With no owner, skill stays empty and the general error below
            // is thrown.
            if (owner && fs::equivalent(*owner, folder, ec)) skill = std::move(read);
            else if (owner)
                throw std::runtime_error("Cannot load skill from " + path.string() + ": the skill name '" + read.name +
                                         "' is already held by " + owner->string());
        }
    }
    if (!skill) throw std::runtime_error("Cannot load skill from " + path.string());
    co_await add_skill(*skill);
    co_return std::move(*skill);
}

awaitable<int> SkillStore::refresh_from_disk() {
    int added = 0;
    if (!file_) co_return 0;
    std::vector<fs::path> folders;
    std::error_code ec;
    // With the error code, a missing skills folder gives an empty loop and a result of 0 instead
    // of a throw.
    for (const auto& entry : fs::directory_iterator(file_->skills_dir(), ec))
        if (entry.is_directory(ec) && fs::is_regular_file(entry.path() / "SKILL.md", ec)) folders.push_back(entry.path());
    // Directory order is unspecified; sorting makes the loading order repeatable. The list is
    // complete before the first await, so no directory iterator stays open across a suspension.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        const auto folder_name = folder.filename().string();
        std::string error;
        try {
            auto skill = file_->load(to_snake_case(folder_name));
            if (skill) {
                // A throw here skips the counter, so a skill whose row was saved but whose vector
                // failed is not counted, and the loop goes on. Skills that already have a row are
                // added again and counted.
                co_await add_skill(*skill);
                ++added;
                SPDLOG_LOGGER_INFO(store_log(), "Hot-loaded new skill from disk: {}", skill->name);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) SPDLOG_LOGGER_WARN(store_log(), "refresh_from_disk: skip '{}': {}", folder_name, error);
    }
    if (added > 0) SPDLOG_LOGGER_INFO(store_log(), "refresh_from_disk: {} new skill(s) added", added);
    co_return added;
}

// Refreshes rows without embedding, which lets it stay synchronous. A save that throws ends the
// run, as only the reading inside list_all_skills is guarded.
int SkillStore::sync_from_disk() {
    int count = 0;
    for (const auto& [name, skill] : list_all_skills()) {
        if (db_) db_->save(name, skill);
        ++count;
    }
    SPDLOG_LOGGER_INFO(store_log(), "Synced {} skills to DB", count);
    return count;
}

// Keys are used as given, so callers must pass the snake_case names under which add_skill stores
// vectors. Without a vector storage the result is 0.
int SkillStore::sync_vectors(const std::map<std::string, std::vector<float>>& vectors) {
    int count = 0;
    for (const auto& [name, vector] : vectors) {
        if (!vectors_) break;
        vectors_->save(name, vector);
        ++count;
    }
    SPDLOG_LOGGER_INFO(store_log(), "Synced {} vectors", count);
    return count;
}

std::vector<std::string> SkillStore::cleanup_orphans() {
    std::set<std::string> folder_names;
    std::set<std::string> folder_snake;
    if (file_) {
        folder_names = file_->list_names();
        for (const auto& n : folder_names) folder_snake.insert(to_snake_case(n));
    }
    std::vector<std::string> cleaned;
    // Keeps the result free of duplicates: web_search deleted from both rows and vectors is
    // returned once.
    auto note = [&](const std::string& n) {
        if (std::find(cleaned.begin(), cleaned.end(), n) == cleaned.end()) cleaned.push_back(n);
    };
    if (db_) {
        for (const auto& name : db_->list_names()) {
            if (folder_names.count(name) == 0 && db_->delete_(name)) note(name);
        }
    }
    if (vectors_ && vectors_->is_ready()) {
        for (const auto& name : vectors_->list_names()) {
            // Vector names are put into snake_case before the comparison, and a name is reported
            // only if its delete returned true.
            if (folder_snake.count(to_snake_case(name)) == 0 && vectors_->delete_(name)) note(name);
        }
    }
    if (!cleaned.empty()) SPDLOG_LOGGER_INFO(store_log(), "Cleaned up {} orphaned skill(s)", cleaned.size());
    return cleaned;
}

}  // namespace tovalin::skill
