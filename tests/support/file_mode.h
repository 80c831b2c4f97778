#pragma once
// The permission bits of a file, for tests that check what the program leaves readable, and a whole
// tree's kinds, bits and contents, for tests that compare a copy with its source.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tovalin::test {

// rwx bits of user, group and others (0 when the file cannot be read, with a test failure).
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Every entry below `root` by its relative path: its kind, permission bits (set-id bits included) and,
// for a file, its content. Links are described as links, never followed.
inline std::map<std::string, std::string> describe_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        struct stat st {};
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        std::string what = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISDIR(st.st_mode)) what += "folder";
        else if (S_ISREG(st.st_mode)) what += "file " + read_file(it->path());
        else if (S_ISLNK(st.st_mode)) what += "link " + std::filesystem::read_symlink(it->path()).string();
        else what += "other";
        out[it->path().lexically_relative(root).string()] = what;
    }
    return out;
}

}  // namespace tovalin::test
