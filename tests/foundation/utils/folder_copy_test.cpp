/*
 * Checks copying a folder tree and removing one entry of an open folder, with real links, pipes,
 * sockets and modes. Source trees are built under a temporary home, copied, and compared as maps
 * from relative path to mode, kind and content. Refusals must carry a particular errno and leave
 * no partial copy. A folder beside the source stands for other people's files: links lead into it,
 * and its content must survive each copy and removal.
 */
#include "utils/folder_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/file_mode.h"
#include "support/temp_home.h"
#include "utils/file_io.h"

namespace fs = std::filesystem;
using tovalin::test::describe_tree;
using tovalin::test::read_file;
using tovalin::test::write_file;
using namespace tovalin::utils;

namespace {

// Both folders lie side by side in the temporary home and come into being when a test writes into
// them.
class FolderCopy : public tovalin::test::TempHome {
protected:
    fs::path src() const { return home() / "src"; }
    fs::path outside() const { return home() / "outside"; }
};

TEST_F(FolderCopy, MakesTheSameTreeAsTheStandardCopyForFilesAndFolders) {
    write_file(src() / "SKILL.md", "---\nname: x\n---\n");
    write_file(src() / "empty.txt", "");
    write_file(src() / "scripts" / "run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((src() / "scripts" / "run.sh").c_str(), 0755);
    write_file(src() / "scripts" / "shared.txt", "group may write");
    ::chmod((src() / "scripts" / "shared.txt").c_str(), 0664);  // a bit the umask takes from new files
    write_file(src() / "scripts" / "private.txt", "owner only");
    ::chmod((src() / "scripts" / "private.txt").c_str(), 0600);
    // Larger than the copier's buffer, with no repeating block: the kernel's copy path.
    std::string big(1048576 + 17, '\0');
    // Multiplying by a large odd number and dropping 13 bits gives bytes without a short repeating
    // pattern; byte 1, for example, is 187. A block that is skipped or written at the wrong place
    // then shows in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(src() / "a" / "b" / "c" / "big.bin", big);
    ::chmod((src() / "a" / "b" / "c" / "big.bin").c_str(), 0644);
    fs::create_directories(src() / "a" / "empty-folder");
    ::chmod((src() / "a" / "b").c_str(), 0750);
    // Taken before the locked folder is added, so it can serve as an independent expectation for
    // everything else.
    fs::copy(src(), home() / "standard", fs::copy_options::recursive);
    const auto standard = describe_tree(home() / "standard");

    // A folder its owner may not write into is filled all the same (the standard copy fails there
    // unless it runs as root).
    write_file(src() / "locked" / "inside.txt", "in a folder its owner may not write");
    ::chmod((src() / "locked").c_str(), 0555);
    copy_folder(src(), home() / "copy");

    auto copied = describe_tree(home() / "copy");
    EXPECT_EQ(copied, describe_tree(src()));
    // The description gives the mode in decimal: 0644 is 6*64 + 4*8 + 4 = 420.
    EXPECT_EQ(copied.at("a/b/c/big.bin"), "420 file " + big);          // 0644
    EXPECT_EQ(copied.at("scripts/run.sh").substr(0, 4), "493 ");      // 0755
    EXPECT_EQ(copied.at("scripts/shared.txt").substr(0, 4), "436 ");  // 0664 whatever the umask
    EXPECT_EQ(copied.at("scripts/private.txt").substr(0, 4), "384 ");  // 0600
    // Cuts off the number before the first space, so this line pins the kind alone; the comparison
    // with the source covers the rest.
    EXPECT_EQ(copied.at("locked").substr(copied.at("locked").find(' ')), " folder");
    // Seven files and six folders; the root of the tree is not an entry of its own.
    EXPECT_EQ(copied.size(), 13u);
    // The standard copy never saw these two entries, so they go before the trees are compared.
    copied.erase("locked");
    copied.erase("locked/inside.txt");
    EXPECT_EQ(copied, standard);
}

TEST_F(FolderCopy, DropsSetIdBitsAndFollowsLinksToFilesAndFoldersInTheSource) {
    write_file(src() / "tool", "binary");
    ::chmod((src() / "tool").c_str(), 04755);
    write_file(outside() / "lib" / "helper.py", "X = 1\n");
    write_file(outside() / "notes.md", "shared notes\n");
    // Links into another folder must arrive as a folder and a file with content of their own.
    fs::create_directory_symlink(outside() / "lib", src() / "lib");
    // A relative link is resolved from the folder that holds it, here src, so it reaches the
    // outside folder next to it.
    fs::create_symlink("../outside/notes.md", src() / "notes.md");

    copy_folder(src(), home() / "copy");
    const auto copied = describe_tree(home() / "copy");
    // 04755 loses the set-user-id bit and becomes 0755, which is 493 in decimal.
    EXPECT_EQ(copied.at("tool"), "493 file binary");  // 0755
    EXPECT_EQ(copied.at("lib").substr(copied.at("lib").find(' ')), " folder");
    EXPECT_EQ(copied.at("lib/helper.py").substr(copied.at("lib/helper.py").find(' ')), " file X = 1\n");
    EXPECT_EQ(copied.at("notes.md").substr(copied.at("notes.md").find(' ')), " file shared notes\n");
}

TEST_F(FolderCopy, RefusesWhatItCannotCopyFaithfullyAndCreatesNoSpecialFile) {
    // plant adds one entry that cannot be copied to an otherwise ordinary tree; error is the errno
    // the exception must carry.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        int error;
    };
    const std::vector<Case> cases{
        {"dangling link", [](const fs::path& s) { fs::create_symlink("nowhere", s / "scripts" / "gone.py"); }, ENOENT},
        {"link back up", [](const fs::path& s) { fs::create_directory_symlink("..", s / "scripts" / "loop"); }, ELOOP},
        // Deeper than a removal reaches: the copy stops before it, so what it made goes again.
        {"folders nested 300 deep",
         [](const fs::path& s) {
             fs::path deep = s / "scripts";
             for (int i = 0; i < 300; ++i) deep /= "d";
             write_file(deep / "bottom.txt", "x");
             // Going on to the bottom would report ENOENT for this link instead of the expected
             // ELOOP.
             fs::create_symlink("nowhere", deep / "gone.py");  // a copy that went on would fail here
         },
         ELOOP},
        {"FIFO", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "scripts" / "pipe").c_str(), 0644), 0); }, ENOTSUP},
        {"socket",
         [](const fs::path& s) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string path = (s / "scripts" / "sock").string();
             // sun_path is a small fixed array. A path shorter than it fits the copy below and
             // leaves a zero byte from the initialiser as its end.
             ASSERT_LT(path.size(), sizeof addr.sun_path);
             std::copy(path.begin(), path.end(), addr.sun_path);
             // bind creates the socket's name in the file system, and the name stays after the
             // descriptor is closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
         },
         ENOTSUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = home() / "cases" / c.name;
        write_file(source / "SKILL.md", "x");
        // An ordinary file next to the planted entry may already be copied when the failure comes,
        // so there can be something to clean up.
        write_file(source / "scripts" / "main.py", "print(1)\n");
        c.plant(source);
        const fs::path copy = home() / "copies" / c.name;
        fs::create_directories(copy.parent_path());
        // Caught by hand rather than with EXPECT_THROW, because the errno and the path in the
        // message matter as well.
        try {
            copy_folder(source, copy);
            ADD_FAILURE() << "copied";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_NE(std::string(e.what()).find(source.string()), std::string::npos) << e.what();
        }
        // What was made is gone again.
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    }
}

TEST_F(FolderCopy, NeverWritesThroughALinkAtTheDestination) {
    write_file(src() / "SKILL.md", "new");
    write_file(outside() / "SKILL.md", "theirs");
    fs::create_directories(home() / "skills");
    // The destination name exists as a link to a folder; copying through it would replace the text
    // "theirs".
    fs::create_directory_symlink(outside(), home() / "skills" / "pdf");
    const FileDescriptor skills(::open((home() / "skills").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
        copy_folder_into(src(), skills.get(), "pdf");
        ADD_FAILURE() << "copied over an existing name";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    // The name must be a single entry of the open folder. Followed from skills, "../escape" would
    // end up directly in the home.
    EXPECT_THROW(copy_folder_into(src(), skills.get(), "../escape"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(home() / "escape"));
    EXPECT_EQ(read_file(outside() / "SKILL.md"), "theirs");
}

TEST_F(FolderCopy, RemovesAnyEntryWithoutFollowingLinks) {
    write_file(outside() / "keep.txt", "keep");
    const fs::path folder = home() / "skills";
    write_file(folder / "tree" / "a" / "file.txt", "x");
    // Removal must delete this link and not descend into it, or keep.txt would be lost.
    fs::create_directory_symlink(outside(), folder / "tree" / "a" / "link-to-outside");
    fs::create_symlink("nowhere", folder / "tree" / "dangling");
    ASSERT_EQ(::mkfifo((folder / "tree" / "pipe").c_str(), 0644), 0);
    // Deleting inner.txt needs write permission on its folder, which mode 0555 denies to an owner
    // who is not root, so the removal has to get past that first.
    write_file(folder / "tree" / "locked" / "inner.txt", "y");
    ::chmod((folder / "tree" / "locked").c_str(), 0555);
    fs::create_directory_symlink(outside(), folder / "link");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
    write_file(folder / "plain.txt", "z");

    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code ec;
    // The last name does not exist: removing nothing counts as success, so a removal can be
    // repeated.
    for (const char* name : {"tree", "link", "fifo", "plain.txt", "never-was"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(remove_folder_entry(fd.get(), name, ec)) << ec.message();
        // Looks at the name itself, so a link left behind would be noticed even if it led nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name)));
    }
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
    // A name with a slash is refused with EINVAL, and the folder it leads to stays.
    EXPECT_FALSE(remove_folder_entry(fd.get(), "../outside", ec));
    EXPECT_EQ(ec.value(), EINVAL);
    EXPECT_TRUE(fs::exists(outside() / "keep.txt"));
}

}  // namespace
