#pragma once
// A window over real parts: a configuration file with three model profiles in a temporary folder, a
// fresh SQLite database behind the chat store, and a scripted agent on the window's agent loop.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>


#include "gui/controllers/conversation_backend.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/message_controller.h"
#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/scripted_agent.h"
#include "utils/text.h"

namespace tovalin::test {

inline nlohmann::ordered_json three_profiles() {
    nlohmann::ordered_json profile = {{"model", "m-a"}, {"api_key", "k"}, {"base_url", "http://127.0.0.1:9/v1"},
                                      {"context_window", 100000}, {"max_tokens", 4096}};
    nlohmann::ordered_json llm = {{"active_profile", "a"}, {"profiles", nlohmann::ordered_json::object()}};
    for (const char* name : {"a", "b", "c"}) {
        profile["model"] = std::string("model-") + name;
        llm["profiles"][name] = profile;
    }
    return llm;
}

class TestEnvironment {
public:
    explicit TestEnvironment(const nlohmann::ordered_json& llm = three_profiles()) {
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("tovalin-window-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(root_ / "db");
        auto user = config::ConfigManager::minimal_user_config();
        user["app"]["language"] = "en-US";
        user["llm"] = llm;
        std::ofstream(root_ / "config.json") << utils::json_dumps(user, {.indent = 2});
        config_ = std::make_unique<config::ConfigManager>(root_ / "config.json");
        config_->load();
        db_ = std::make_shared<storage::DatabaseManager>();
        db_->init(storage::db_url_from_path(root_ / "db" / "tovalin_r.db"));
        storage::create_tables(db_->engine());
        chat::ChatManager::initialize(db_);
    }
    ~TestEnvironment() {
        chat::ChatManager::initialize();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    config::ConfigManager& config() { return *config_; }
    storage::DatabaseManager& db() { return *db_; }
    const std::filesystem::path& root() const { return root_; }

    // A window whose agent is `agent` (made at once, no start-up needed).
    std::unique_ptr<gui::TovalinRGUIImproved> window(std::shared_ptr<gui::ChatAgent> agent,
                                                     gui::WindowServices services = {}) {
        services.config = config_.get();
        auto w = std::make_unique<gui::TovalinRGUIImproved>(std::move(services), nullptr);
        w->set_agent(std::move(agent));
        w->feedback()->set_has_page(true);
        w->setPageWidth(1000);
        // Each reading of the renderer's clock is a second later: every piece of text shows at once
        // (the throttle has tests of its own).
        auto seconds = std::make_shared<double>(1000.0);
        w->message_controller().set_renderer_clock([seconds]() { return *seconds += 1.0; });
        return w;
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<config::ConfigManager> config_;
    std::shared_ptr<storage::DatabaseManager> db_;
};

}  // namespace tovalin::test
