// The run folder the program holds: its identity checks, the writes beneath it, and the descriptors
// the process layer and the file tools get for folders inside it.
#include "middleware/utils/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "builtin/tools/file_scope.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;

class HeldRunFolder : public test::TempHome {
protected:
    fs::path run() const { return home() / "ws" / "2026-12-15" / "abcd1234"; }
    static ino_t inode(int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return st.st_ino;
    }
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_ino;
    }
};

TEST_F(HeldRunFolder, ASwappedFolderIsNoticedAndNeverFollowed) {
    const auto held = RunFolder::pin(run());  // created by the program
    ASSERT_TRUE(fs::is_directory(run()));
    EXPECT_NO_THROW(held->check());
    const ino_t original = inode(held->fd());

    // What a call can do: move the folder away and put a link to the home in its place.
    fs::rename(run(), run().string() + ".orig");
    fs::create_directory_symlink(home(), run());
    EXPECT_FALSE(held->intact());
    try {
        held->check();
        ADD_FAILURE() << "no error";
    } catch (const RunFolderChanged& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The run folder " + run().string() + " was replaced or moved during the run (a tool call changed it): the run ends.");
    }
    // Nothing hands out the link's target as the folder.
    EXPECT_EQ(open_in_held_run_folder(run()), std::nullopt);
    // The held descriptor still names the original folder.
    EXPECT_EQ(original, inode(fs::path(run().string() + ".orig")));
    // A run that starts on the link is refused.
    EXPECT_THROW(RunFolder::pin(run()), RunFolderChanged);
}

TEST_F(HeldRunFolder, FoldersInsideAreReachedWithoutLinks) {
    const auto held = RunFolder::pin(run());
    fs::create_directories(run() / "sub" / "deeper");
    fs::create_directory_symlink(home(), run() / "homelink");

    const auto same = open_in_held_run_folder(run());
    ASSERT_TRUE(same && *same >= 0);
    EXPECT_EQ(inode(*same), inode(held->fd()));
    ::close(*same);
    const auto deeper = open_in_held_run_folder(run() / "sub" / "deeper");
    ASSERT_TRUE(deeper && *deeper >= 0);
    EXPECT_EQ(inode(*deeper), inode(run() / "sub" / "deeper"));
    ::close(*deeper);
    for (const fs::path& escape : {run() / "homelink", run() / "homelink" / ".ssh", run() / "sub" / ".." / ".." }) {
        SCOPED_TRACE(escape.string());
        const auto fd = open_in_held_run_folder(escape);
        if (fd) {
            EXPECT_LT(*fd, 0);
        }
    }
    EXPECT_EQ(open_in_held_run_folder(home() / "elsewhere"), std::nullopt);  // not in a held folder

    // The file tools' folder is the held one.
    const auto scoped = ScopedFolder::open_confined(run());
    test::write_file(run() / "a.txt", "a");
    const int fd = scoped->open("a.txt", O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST_F(HeldRunFolder, WritesReplaceALinkInsteadOfWritingThroughIt) {
    const auto held = RunFolder::pin(run());
    test::write_file(home() / ".bashrc", "# mine\n");
    fs::create_symlink(home() / ".bashrc", run() / "__runner__.py");
    held->write_file("__runner__.py", "print(1)\n");
    EXPECT_EQ(test::read_file(home() / ".bashrc"), "# mine\n");
    EXPECT_FALSE(fs::is_symlink(run() / "__runner__.py"));
    EXPECT_EQ(test::read_file(run() / "__runner__.py"), "print(1)\n");
    EXPECT_EQ(fs::status(run() / "__runner__.py").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(held->write_file("../escape.py", "x"), std::system_error);

    // The program's own folder for runners: private, gone with the object.
    fs::path scratch_path;
    {
        ProgramScratch scratch;
        scratch_path = scratch.path();
        scratch.write_file("__runner__.py", "print(2)\n");
        EXPECT_EQ(fs::status(scratch_path).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(test::read_file(scratch_path / "__runner__.py"), "print(2)\n");
    }
    EXPECT_FALSE(fs::exists(scratch_path));
}

}  // namespace
}  // namespace tovalin::skill
