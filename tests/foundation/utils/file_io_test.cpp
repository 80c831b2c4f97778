/*
 * Checks the private file writers, the capped readers and the descriptor owner against a real file
 * system. A write stages its text under a temporary name beside the target and then takes the
 * target's place, so the tests look at both names after success, failure and concurrent use.
 * Failures are judged by the return value, by errno and by the message. Threads and forked
 * processes then compete for one target, where each file read must be one writer's whole text.
 */
#include "utils/file_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using tovalin::test::read_file;
using tovalin::test::write_file;
using namespace tovalin::utils;

namespace {

// Works on conf/config.json in a temporary home. The conf folder does not exist at first: a test
// creates it itself or through write_file.
class WritePrivateAtomic : public tovalin::test::TempHome {
protected:
    fs::path target() const { return home() / "conf" / "config.json"; }
    // Has to match the staging name the writer uses: for process 123 it is config.json.123.tmp, in
    // the target's folder.
    fs::path tmp() const { return fs::path(target()) += "." + std::to_string(::getpid()) + ".tmp"; }
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so an unexpected
    // one of those fails the comparison too.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

TEST_F(WritePrivateAtomic, ReplacesTheFileOwnerOnlyWhateverTheUmaskOrAnOlderFileSaid) {
    write_file(target(), "old");
    ::chmod(target().c_str(), 0644);
    write_file(tmp(), "stale temporary file left by a crash");
    ::chmod(tmp().c_str(), 0666);
    // With an empty umask no permission bit is taken away for the writer, so 0600 has to come from
    // the writer itself. The old mask is put back before the first assertion, which may leave the
    // test early.
    const mode_t old_mask = ::umask(0);

    std::string error = "untouched";
    const bool ok = write_private_atomic(target(), "new text", &error);
    ::umask(old_mask);
    ASSERT_TRUE(ok) << error;
    // Success leaves the caller's error text alone.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(read_file(target()), "new text");
    EXPECT_EQ(mode_of(target()), 0600u);
    EXPECT_FALSE(fs::exists(tmp()));

    ASSERT_TRUE(write_private_atomic(target(), ""));  // an empty text is a file too
    EXPECT_EQ(read_file(target()), "");
}

TEST_F(WritePrivateAtomic, AFailedStepKeepsTheOldFileAndSaysWhichStepAndFile) {
    write_file(target(), "old");
    // Each case arranges one obstacle and names the step and file the message must start with. An
    // error_number of 0 accepts whatever nonzero errno the system gives.
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* step;
        fs::path file;
        int error_number;
    } cases[] = {
        {"temporary name taken by a folder", [&] { fs::create_directories(tmp()); }, "cannot create", tmp(), EISDIR},
        {"target is a folder",
         [&] {
             // A file cannot be renamed over a folder, so staging succeeds and the last step
             // fails.
             fs::remove(target());
             fs::create_directories(target() / "inside");
         },
         "cannot replace", target(), 0},
        {"folder missing", [&] { fs::remove_all(target().parent_path()); }, "cannot create", tmp(), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, such as a folder in place of the target or the
        // temporary file.
        fs::remove_all(target().parent_path());
        write_file(target(), "old");
        c.arrange();
        std::string error;
        // Cleared so that a nonzero value afterwards stems from this call.
        errno = 0;
        EXPECT_FALSE(write_private_atomic(target(), "new", &error));
        // Saved at once, because the assertions and string work below may change errno.
        const int after = errno;
        if (c.error_number) {
            EXPECT_EQ(after, c.error_number);
        } else {
            EXPECT_NE(after, 0);
        }
        // rfind from position 0 is a prefix test; the system's own wording after the colon is left
        // open.
        EXPECT_EQ(error.rfind(std::string(c.step) + " " + c.file.string() + ": ", 0), 0u) << error;
        // Holds in the first case alone; the other two have no regular file at the target.
        if (fs::is_regular_file(target())) {
            EXPECT_EQ(read_file(target()), "old");
        }
        // Asks for a regular file rather than for existence, since the first case itself puts a
        // folder at this name.
        EXPECT_FALSE(fs::is_regular_file(tmp()));  // nothing half-written left behind
    }
}

TEST_F(WritePrivateAtomic, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    write_file(target(), "old");
    const fs::path victim = home() / "victim.txt";
    write_file(victim, "keep");
    // Opening this name for writing in the plain way would follow the link and overwrite the
    // victim.
    fs::create_symlink(victim, tmp());
    std::string error;
    EXPECT_TRUE(write_private_atomic(target(), "new", &error)) << error;
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(target()), "new");
    // symlink_status looks at the name itself; plain exists would follow a link that was left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
}

TEST_F(WritePrivateAtomic, StagingFilesOfEndedWritersAreRemovedOthersKept) {
    fs::create_directories(target().parent_path());
    // A process that has ended (its id is free) and one that still runs (our parent).
    const pid_t ended = ::fork();
    // _exit skips the exit handlers and buffered output the child inherited from the test program.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    // The id is free only because the child was waited for; until then a zombie would still hold
    // it.
    const fs::path dead = target().parent_path() / ("backup.json." + std::to_string(ended) + ".tmp");
    const fs::path live = target().parent_path() / ("other.json." + std::to_string(::getppid()) + ".tmp");
    // This name, config.json.tmp, carries no process id, so no running writer can be tied to it,
    // and it is removed as well.
    const fs::path legacy = fs::path(target()) += ".tmp";
    for (const auto& p : {dead, live, legacy}) write_file(p, "");
    // The sweep is a side effect of an ordinary write; further down remove_stale_staging does it
    // without one.
    ASSERT_TRUE(write_private_atomic(target(), "new"));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(live));
    write_file(dead, "");
    remove_stale_staging(target().parent_path());
    EXPECT_FALSE(fs::exists(dead));
}

TEST_F(WritePrivateAtomic, NewFileNeverReplacesATakenName) {
    fs::create_directories(target().parent_path());
    ASSERT_TRUE(write_private_new(target(), "first"));
    EXPECT_EQ(mode_of(target()), 0600u);
    std::string error;
    // Unlike the atomic replace, a name already taken is an error here, and the first text stays.
    EXPECT_FALSE(write_private_new(target(), "second", &error));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(error.find(target().string()), std::string::npos);
    EXPECT_EQ(read_file(target()), "first");
    EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(WritePrivateAtomic, ConcurrentWritersOfOneFileEachLeaveAWholeFile) {
    // Both writers stage under the same temporary name; unserialised, one truncates or renames the
    // other's half-written file and a write fails or a torn file is left.
    fs::create_directories(target().parent_path());
    std::vector<std::string> texts;
    // Each text is 64 KiB of a single letter, so a mixture of two writers or a shortened file
    // equals none of the four.
    for (char c : std::string("abcd")) texts.emplace_back(64 * 1024, c);
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // The list is complete before the first thread starts, because the threads keep references to
    // its elements.
    for (const auto& text : texts)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (!write_private_atomic(target(), text)) ++failures;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string left = read_file(target());
    EXPECT_NE(std::find(texts.begin(), texts.end(), left), texts.end());
    EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(WritePrivateAtomic, AnUntrustedFileIsReadOnlyWhenItIsASmallRegularFile) {
    const fs::path dir = home() / "written-by-a-call";
    write_file(dir / "marker", "3.12");
    // The limit is inclusive: "3.12" is exactly 4 bytes and passes with a limit of 4.
    EXPECT_EQ(read_untrusted_file(dir / "marker", 4), "3.12");

    struct Case { const char* name; std::function<void(const fs::path&)> make; int err; const char* says; };
    const Case cases[] = {
        // A FIFO nobody writes would hold a plain reader for good.
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL, "is not a regular file"},
        {"link", [&](const fs::path& p) { fs::create_symlink(dir / "marker", p); }, ELOOP, "a link"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR, "is a folder"},
        // Sparse: a reader that took it whole would spend 64 MiB.
        {"huge", [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
             ::close(fd);
         }, EFBIG, "is larger than 4 bytes"},
        {"missing", [](const fs::path&) {}, ENOENT, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is also the file name; the checks after the loop open "link", "fifo" and
        // "huge" again, so renaming a case breaks them.
        const fs::path p = dir / c.name;
        c.make(p);
        std::string error;
        errno = 0;
        EXPECT_EQ(read_untrusted_file(p, 4, &error), std::nullopt);
        EXPECT_EQ(errno, c.err);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // The capped read of a file the program's own folders hold follows a link, and refuses the rest alike.
    EXPECT_EQ(read_regular_file(dir / "link", 4), "3.12");
    for (const char* name : {"fifo", "huge"}) {
        std::string error;
        errno = 0;
        EXPECT_EQ(read_regular_file(dir / name, 4, &error), std::nullopt) << name;
        EXPECT_EQ(errno, std::string(name) == "fifo" ? EINVAL : EFBIG) << name;
    }
}

TEST(FileDescriptor, ClosesOnceAndHandsOver) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        // Ownership passes from a to b to c, and the descriptor must stay open under the same
        // number throughout.
        FileDescriptor a(raw);
        FileDescriptor b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        FileDescriptor c;
        c = std::move(b);
        // F_GETFD answers with the descriptor's flags while it is open, here the close-on-exec
        // flag given to open.
        EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
    }
    // This works as long as nothing opens a file in between, since the system hands out the lowest
    // free number again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its owner went

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FileDescriptor d(raw);
    EXPECT_TRUE(d.close());
    EXPECT_FALSE(d.valid());
    EXPECT_TRUE(d.close());  // nothing left to close
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace

namespace tovalin::utils {
namespace {

// Separate processes share no mutex in memory, so what orders the threads of one process is not
// enough here.
TEST(WritePrivateAtomicProcesses, TwoProcessesSavingOneFileNeverFailAndNeverTearIt) {
    tovalin::test::ScopedHome home;
    const fs::path target = home.path() / "config.json";
    const std::string a(32 * 1024, 'a'), b(32 * 1024, 'b');
    // Written before the forks, so the reading loop finds a file from its first round on.
    ASSERT_TRUE(write_private_atomic(target, a));
    std::vector<pid_t> children;
    for (const std::string* text : {&a, &b}) {
        const pid_t pid = ::fork();
        // The child reports through its exit status, as its memory, failure count included, is not
        // shared with the parent.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < 300; ++i)
                if (!write_private_atomic(target, *text)) ++failures;
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    int torn = 0;
    for (int i = 0; i < 300; ++i) {
        const auto seen = read_regular_file(target);
        // An unreadable file counts as torn too: the target may not be missing even for a moment
        // between two saves.
        if (!seen || (*seen != a && *seen != b)) ++torn;
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
    }
    EXPECT_EQ(torn, 0);
    std::size_t left = 0;
    // The comparison adds 0 or 1, which counts the staging files left behind.
    for (const auto& entry : fs::directory_iterator(home.path())) left += entry.path().extension() == ".tmp";
    EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace tovalin::utils
