// The process-wide engine holder. Each case runs in a forked child, so the process's holder (and the
// process's configuration) starts uninitialised there and no other test sees what it did.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "support/temp_home.h"

namespace tovalin::storage {
namespace {

class ProcessDatabaseManagerTest : public test::TempHome {
protected:
    // Runs `body` in a child process; the child's exit code is the number of failed checks.
    static int in_child(const std::function<int()>& body) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(20);  // only fires if the child hangs (a lock another thread held at the fork)
            int failures = 1;
            try {
                failures = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
            }
            ::_exit(failures);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
};

TEST_F(ProcessDatabaseManagerTest, FromConfigKeepsTheFirstAddress) {
    const auto first = db_url_from_path(home() / "first.db");
    const auto second = db_url_from_path(home() / "second.db");
    EXPECT_EQ(in_child([&] {
                  int failures = 0;
                  failures += get_db_manager()->is_initialized();
                  auto a = DatabaseManager::from_config(first);
                  auto b = DatabaseManager::from_config(second);
                  failures += a != b;
                  failures += a != get_db_manager();
                  failures += b->db_url() != first;
                  failures += std::filesystem::exists(home() / "second.db");
                  return failures;
              }),
              0);
}

TEST_F(ProcessDatabaseManagerTest, FromConfigWithoutAddressUsesTheConfiguredDatabase) {
    EXPECT_EQ(in_child([&] {
                  config::g_config.load();
                  std::filesystem::create_directories(config::g_config.get_db_dir());
                  auto manager = DatabaseManager::from_config();
                  int failures = 0;
                  failures += manager->db_url() != config::g_config.get_db_url();
                  failures += manager->engine().path() != config::g_config.get_db_path();
                  failures += !std::filesystem::exists(config::g_config.get_db_path());
                  return failures;
              }),
              0);
}

}  // namespace
}  // namespace tovalin::storage
