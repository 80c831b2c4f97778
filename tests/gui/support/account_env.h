/*
 * Builds a real ConfigManager over files in a folder of its own, so a test can set the service's
 * address without touching the packaged files. The user layer is written once here, while the
 * system layer is made again from the packaged one at each change of address. Both files have to
 * be on disk before the first load, which fixes the order of steps in the constructor.
 */
#pragma once
// A loaded configuration in a temporary folder whose system layer can be edited (the account
// service's address is a system-layer key), for the account service, sign-in and settings tests.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "middleware/config/config_manager.h"
#include "utils/text.h"

namespace tovalin::test {

class AccountEnv {
public:
    explicit AccountEnv(std::string base_url = {}, nlohmann::ordered_json user = nullptr) {
        static int counter = 0;
        // Process id and counter together keep the folders apart: the second environment of
        // process 4711 gets tovalin-account-4711-2.
        root_ = std::filesystem::temp_directory_path() /
                ("tovalin-account-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(root_ / "packaged");
        const auto packaged = config::ConfigResources::packaged();
        resources_.user_template = packaged.user_template;
        resources_.schema = packaged.schema;
        resources_.system_config = root_ / "packaged" / "system_config.json";
        if (user.is_null()) {
            user = config::ConfigManager::minimal_user_config();
            user["app"]["language"] = "en-US";
        }
        std::ofstream(root_ / "config.json") << utils::json_dumps(user, {.indent = 2});
        // The manager is not made yet, so a reload here would go through a null pointer.
        set_base_url(std::move(base_url), /*reload=*/false);
        config_ = std::make_unique<config::ConfigManager>(root_ / "config.json", resources_);
        config_->load();
    }
    ~AccountEnv() {
        config_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Rewrites the system layer's auth.base_url (and reloads the configuration).
    void set_base_url(std::string url, bool reload = true) {
        // Starts from the packaged file, not from the copy, so edits a test made to the copy are
        // lost.
        std::ifstream in(config::ConfigResources::packaged().system_config);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto system = utils::json_parse_or_throw(text);
        system["auth"]["base_url"] = std::move(url);
        std::ofstream(resources_.system_config, std::ios::trunc) << utils::json_dumps(system, {.indent = 2});
        if (reload) {
            // This is the manager's own reset, not the pointer's, so references handed out by
            // config() stay valid.
            config_->reset();
            config_->load();
        }
    }

    config::ConfigManager& config() { return *config_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path user_file() const { return root_ / "config.json"; }

private:
    std::filesystem::path root_;
    config::ConfigResources resources_;
    std::unique_ptr<config::ConfigManager> config_;
};

}  // namespace tovalin::test
