#pragma once
// Start-up synchronisation of the skills folder: the shipped (built-in) skills and, in a source
// checkout, the project's workspace skills are copied into the user's skills folder when the user's
// copy is missing or differs; then the folders, the `skills` rows and the `skill_embeddings` vectors
// are brought into agreement (orphans removed, missing rows and vectors repaired).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

class SkillGateway;
class SkillStore;

// Relative path ("/" separators) -> (size in bytes, lower-case hex SHA-256). Covers SKILL.md and every
// file below scripts/ at any depth; references and other files are not part of it.
using SkillFingerprint = std::map<std::string, std::pair<std::uintmax_t, std::string>>;
SkillFingerprint skill_fingerprint(const std::filesystem::path& skill_dir);

class SkillInitializer {
public:
    // `start_dir`: where the search for a source checkout's workspace/skills begins (the current
    // folder when none is given).
    explicit SkillInitializer(SkillConfig config, std::optional<std::filesystem::path> start_dir = std::nullopt);

    // Each copies what differs into the skills folder and answers the copied names in name order.
    std::vector<std::string> sync_builtin_skills();
    std::vector<std::string> sync_workspace_skills();

    // The synchronisations, then the alignment of files, rows and vectors. Answers the result map with
    // the keys builtin_synced, workspace_synced, refreshed, db_synced, orphans_cleaned, vector_synced,
    // alignment.
    boost::asio::awaitable<nlohmann::ordered_json> initialize(std::shared_ptr<SkillStore> store,
                                                              bool sync_builtin = true, bool sync_workspace = true);

    const std::filesystem::path& builtin_dir() const { return builtin_dir_; }
    const std::optional<std::filesystem::path>& workspace_dir() const { return workspace_dir_; }

    // The first folder from `start` upwards that marks a source checkout and has workspace/skills.
    static std::optional<std::filesystem::path> find_workspace_skills_dir(const std::filesystem::path& start);

private:
    std::vector<std::string> sync_folder(const std::optional<std::filesystem::path>& source, const std::string& label);
    // Where the stamps of the skills last found equal to their source are kept (empty: nowhere).
    std::filesystem::path stamp_file() const;

    SkillConfig config_;
    std::filesystem::path builtin_dir_;
    std::optional<std::filesystem::path> workspace_dir_;
};

// Builds a gateway from `config` (the loaded configuration's when none is given), runs the full
// initialisation on its store and answers the gateway. A gateway that cannot be built (no active model
// profile, for one) fails the call before anything is synchronised.
boost::asio::awaitable<std::unique_ptr<SkillGateway>> init_skill_system(std::optional<SkillConfig> config = std::nullopt);

}  // namespace tovalin::skill
