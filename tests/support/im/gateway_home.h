#pragma once
// What a gateway test starts the program's state with, in its temporary home: the configuration file
// and the history database the gateway's worker stores turns in.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "middleware/storage/database.h"

namespace tovalin::test {

// A user configuration with one model profile, "test" (active): `model_base_url` with `timeout`
// seconds; the gateway enabled and `im` as the channels' settings.
nlohmann::ordered_json gateway_user_config(const std::string& model_base_url, int timeout, nlohmann::ordered_json im);

// Writes `user` as the configuration file and loads it.
void write_user_config(const nlohmann::ordered_json& user);

// Creates the history database in `home`'s "db" folder with its tables, and hands it to the chat
// manager (which the test hands back with chat::ChatManager::initialize() when it ends).
void open_history(const std::filesystem::path& home, const std::shared_ptr<storage::DatabaseManager>& db);

}  // namespace tovalin::test
