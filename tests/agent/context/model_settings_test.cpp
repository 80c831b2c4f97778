// What the context manager reads of the loaded configuration: the current profile's model and budget,
// the sandbox's Python, and the configured context folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/context/context_manager.h"
#include "middleware/config/config_manager.h"
#include "support/temp_home.h"

namespace tovalin::agent {
namespace {

// A single test follows the global configuration object from its unloaded state through the load
// of a file written under a temporary home, and checks what the free function and the context
// manager each derive from it. The order matters: the empty settings have to be read before load()
// runs, and the manager is built after it, when the context folder and budget are known.
class ModelSettingsTest : public tovalin::test::TempHome {};

TEST_F(ModelSettingsTest, ComeFromTheCurrentProfileOrStayEmptyBeforeALoad) {
    const ModelSettings before = current_model_settings();
    EXPECT_EQ(before.model, "");
    EXPECT_EQ(before.input_budget, 0);
    EXPECT_EQ(before.python_version, "3.12");

    auto user = config::ConfigManager::default_user_config();
    user["llm"] = nlohmann::ordered_json::parse(R"({"active_profile": "work", "profiles": {
        "work": {"model": "openai/gpt-4o", "context_window": 32000, "max_tokens": 4000}}})");
    tovalin::test::write_file(home() / "tovalin_r" / "config.json", user.dump());
    config::g_config.load();
    const ModelSettings loaded = current_model_settings();
    EXPECT_EQ(loaded.model, "openai/gpt-4o");
    // The input budget is the context window less the room kept for the reply: 32000 - 4000 =
    // 28000.
    EXPECT_EQ(loaded.input_budget, 28000);
    EXPECT_EQ(loaded.max_tokens, 4000);
    EXPECT_EQ(loaded.python_version, config::g_config.skills().execution.uv_python_version);

    ContextManager cm("s1");
    EXPECT_TRUE(std::filesystem::is_directory(config::g_config.get_context_dir() / "sessions" / "s1"));
    EXPECT_EQ(cm.input_budget(std::nullopt), 28000);
}

}  // namespace
}  // namespace tovalin::agent
