/*
 * Builds the starting state of a gateway test: a configuration that is written to disk and then
 * loaded, and a history database opened for the chat manager.
 */
#include "support/im/gateway_home.h"

#include "middleware/config/config_manager.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/temp_home.h"
#include "utils/paths.h"

namespace tovalin::test {

nlohmann::ordered_json gateway_user_config(const std::string& model_base_url, int timeout, nlohmann::ordered_json im) {
    const nlohmann::ordered_json profile{
        {"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model_base_url}, {"timeout", timeout}};
    return {{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}},
            {"gateway", {{"enabled", true}}},
            {"im", std::move(im)}};
}

void write_user_config(const nlohmann::ordered_json& user) {
    write_file(utils::PathManager::get_config_file(), user.dump(2));
    config::g_config.load();
}

void open_history(const std::filesystem::path& home, const std::shared_ptr<storage::DatabaseManager>& db) {
    // Makes missing parent folders too, and accepts a folder that already exists.
    std::filesystem::create_directories(home / "db");
    db->init(storage::db_url_from_path(home / "db" / "tovalin_r.db"));
    storage::create_tables(db->engine());
    // Comes last, so the chat manager receives a database that is already initialised.
    chat::ChatManager::initialize(db);
}

}  // namespace tovalin::test
