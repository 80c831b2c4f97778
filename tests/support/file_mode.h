#pragma once
// The permission bits of a file, for tests that check what the program leaves readable.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tovalin::test {

// rwx bits of user, group and others (0 when the file cannot be read, with a test failure).
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace tovalin::test
