#pragma once
// The service behind the skill market dialog: searches the remote catalogue, installs a catalogue
// skill by name, imports a skill from a local folder or an internet address (a GitHub folder or an
// archive), uninstalls a skill and lists the installed ones. It has its own store and catalogue
// client beside the gateway's and works on the same skills folder and database.
//
// Nothing here raises except from_config: failures are logged and answered with none, false or an
// empty list. Every write of a skill folder holds that folder's process-wide install lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/recall.h"
#include "core/skill/skill_downloader.h"
#include "core/skill/skill_records.h"

namespace tovalin::skill {

class RemoteRecall;
class SkillStore;

// The built-in skill (its folder name in `builtin_dir`) that `name` would pass for, names compared by
// skill_name_key: a built-in folder of that name in any spelling, or one whose SKILL.md gives such a
// name. No import of any kind installs a skill under such a name.
std::optional<std::string> builtin_skill_named(const std::filesystem::path& builtin_dir, const std::string& name);

struct SkillMarketOptions {
    // GitHub downloads (GitHub's addresses, token, per-request bound); from_config fills the
    // configured GitHub addresses.
    DownloadConfig download{};
    // Bound of the catalogue's download-address request.
    std::chrono::milliseconds catalogue_timeout{30'000};
    // An archive import is one request, bounded in time and size.
    std::chrono::milliseconds archive_timeout{60'000};
    std::size_t max_archive_bytes = 50u * 1024 * 1024;
    // What one archive may unpack to.
    std::size_t max_archive_entries = 10'000;
    std::uint64_t max_unpacked_bytes = 200u * 1024 * 1024;
    // Where an import's temporary folder is made; empty: the system's temporary folder.
    std::filesystem::path temp_root{};
};

class SkillMarket {
public:
    SkillMarket(SkillConfig config, std::shared_ptr<SkillStore> store, std::shared_ptr<RemoteRecall> remote_recall = nullptr,
                SkillMarketOptions options = {});
    ~SkillMarket();

    // The configuration's skill settings when none are given, a store of its own and a catalogue client
    // (none without a catalogue address; making one sends the catalogue's health request).
    static boost::asio::awaitable<std::unique_ptr<SkillMarket>> from_config(std::optional<SkillConfig> config,
                                                                            SkillMarketOptions options);

    // The parameters of a listed skill that has none: an object with no properties and nothing required.
    static const nlohmann::ordered_json& DEFAULT_PARAMS();

    const SkillConfig& config() const { return config_; }
    const std::shared_ptr<SkillStore>& skill_store() const { return store_; }
    const std::shared_ptr<RemoteRecall>& remote_recall() const { return remote_; }

    // The catalogue's hits; empty without a catalogue or on any failure.
    boost::asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k);
    // A catalogue skill, asked for by the kebab-case form of its name.
    boost::asio::awaitable<std::optional<Skill>> install(std::string skill_name);
    // Copies a skill folder into the skills folder under the kebab-case form of its skill's name.
    // Without `replace_existing` an installed skill of that name is left alone, as for install_from_url.
    // `lock_owner` names the import the folder's lock is taken for (SkillInstallLock::acquire).
    boost::asio::awaitable<std::optional<Skill>> install_from_local(std::filesystem::path local_path,
                                                                    bool replace_existing = true,
                                                                    const void* lock_owner = nullptr);
    // A GitHub folder address, or any other http(s) address as an archive. Without `replace_existing`
    // a skill whose folder is already installed (a built-in one too) is left alone: the import fails
    // and existing_skill() names it, so that the user can be asked first.
    boost::asio::awaitable<std::optional<Skill>> install_from_url(std::string url, bool replace_existing = true);
    // Folder, row and vector; true when the folder was deleted.
    boost::asio::awaitable<bool> uninstall(std::string skill_name);
    // Every installed skill, sorted by name.
    boost::asio::awaitable<std::vector<SkillManifest>> list_skills();

    static SkillManifest manifest_of(const Skill& skill);

    // Why the last install or import answered none ("" after a success), in words for the user.
    const std::string& last_error() const { return last_error_; }
    // The installed skill the last import would have replaced, when that was not allowed.
    const std::optional<std::string>& existing_skill() const { return existing_skill_; }

private:
    boost::asio::awaitable<std::optional<std::filesystem::path>> download_archive(std::string url,
                                                                                 std::filesystem::path temp_dir);
    boost::asio::awaitable<std::optional<Skill>> import_folder(std::filesystem::path local_path, bool replace_existing,
                                                               const void* lock_owner);
    void fail(std::string reason);

    SkillConfig config_;
    std::shared_ptr<SkillStore> store_;
    std::shared_ptr<RemoteRecall> remote_;
    SkillMarketOptions options_;
    std::string last_error_;
    std::optional<std::string> existing_skill_;
};

}  // namespace tovalin::skill
