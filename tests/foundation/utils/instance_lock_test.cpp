// One program per home: a second process finds the lock taken, and gets it once the first is gone.
#include "utils/instance_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tovalin::utils {
namespace {

// Whether another process can take the lock on `file` (answered by its exit status).
bool other_process_gets(const std::filesystem::path& file) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(InstanceLock::acquire(file) ? 0 : 3);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, ASecondProcessIsRefusedWhileTheFirstRuns) {
    test::ScopedHome home;
    const auto file = home.path() / "data" / "tovalin_r.lock";
    {
        auto held = InstanceLock::acquire(file);
        ASSERT_TRUE(held);
        EXPECT_FALSE(other_process_gets(file));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(other_process_gets(file));  // released with the holder, as on any exit
}

}  // namespace
}  // namespace tovalin::utils
