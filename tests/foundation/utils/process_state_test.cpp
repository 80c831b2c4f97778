// The test main's reset between cases: what one case did to the process-wide objects is gone for the next.
#include "support/process_state.h"

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "support/temp_home.h"
#include "utils/event_bus.h"

namespace tovalin::test {
namespace {

class ProcessState : public TempHome {};

TEST_F(ProcessState, ResetForgetsTheConfigurationTheEngineAndTheSubscriptions) {
    config::g_config.load();
    ASSERT_TRUE(config::g_config.is_loaded());
    const auto first_path = config::g_config.user_config_path();
    storage::get_db_manager()->init(storage::db_url_from_path(home() / "x.db"));
    int calls = 0;
    utils::subscribe(utils::EventType::CONFIG_CHANGED, [&](const utils::Event&) { ++calls; });

    reset_process_singletons();

    EXPECT_FALSE(config::g_config.is_loaded());
    EXPECT_FALSE(storage::get_db_manager()->is_initialized());
    utils::publish(utils::EventType::CONFIG_CHANGED);
    EXPECT_EQ(calls, 0);
    // The configuration's location follows the home of the moment it is next used.
    set_env("HOME", (home() / "elsewhere").string());
    EXPECT_NE(config::g_config.user_config_path(), first_path);
    EXPECT_EQ(config::g_config.user_config_path().string().rfind((home() / "elsewhere").string(), 0), 0u);
}

}  // namespace
}  // namespace tovalin::test
