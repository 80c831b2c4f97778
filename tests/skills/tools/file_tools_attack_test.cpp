// The file tools against what a hostile tool call can leave in the run folder: named pipes, device
// nodes, sockets, links out of the folder and "~" paths. Every call must answer at once, refuse
// clearly, leave the thing as it was, and leave the tools working for the next call.
#include "builtin/tools/file_tools.h"
#include "builtin/tools/grep_tool.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using test::run_async;
using test::write_file;

bool starts_with_err(const std::string& answer) { return answer.rfind("ERR:", 0) == 0; }

class FileToolAttackTest : public test::TempHome {
protected:
    void SetUp() override {
        run_ = home() / "run";
        fs::create_directories(run_);
        write_file(run_ / "ok.txt", "fine\n");
        roots_ = {run_};
    }
    void TearDown() override {
        if (socket_fd_ >= 0) ::close(socket_fd_);
        TempHome::TearDown();
    }

    // The special file of one attack row, made at `path`; false when this machine cannot make it.
    bool make(const std::string& kind, const fs::path& path) {
        if (kind == "fifo") return ::mkfifo(path.c_str(), 0644) == 0;
        if (kind == "char device") return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;  // as /dev/null
        if (kind == "socket") {
            socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (path.string().size() >= sizeof address.sun_path) return false;
            std::strcpy(address.sun_path, path.c_str());
            return ::bind(socket_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   ::listen(socket_fd_, 1) == 0;
        }
        return false;
    }

    // The tools still answer: a plain read on the worker pool right after the attack.
    void expect_tools_still_work() {
        EXPECT_EQ(run_async(read_file_tool((run_ / "ok.txt").string(), 1, -1, roots_)),
                  "--- File: " + (run_ / "ok.txt").string() + " (Lines 1 to 1 of 1) ---\n    1 | fine");
    }

    fs::path run_;
    std::vector<fs::path> roots_;
    int socket_fd_ = -1;
};

// Each special file given to each file tool, on the worker pool: a refusal that names what stood
// there, at once, and nothing changed. A pipe that was opened for reading without O_NONBLOCK would
// hold the pool thread here until the test's time-out.
TEST_F(FileToolAttackTest, PipesDevicesAndSocketsAreRefusedAtOnceAndLeftAlone) {
    struct Row {
        const char* kind;
        const char* named;  // how the refusal names it
    };
    for (const Row row : {Row{"fifo", "a named pipe (FIFO)"}, Row{"char device", "a character device"},
                          Row{"socket", "a socket"}}) {
        SCOPED_TRACE(row.kind);
        const fs::path target = run_ / "trap";
        if (!make(row.kind, target)) {
            std::printf("cannot make a %s here (%s): row skipped\n", row.kind, std::strerror(errno));
            continue;
        }
        struct ::stat before {};
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        const std::string path = target.string();
        const std::string refusal = "'" + path + "' is " + row.named + ", not a regular file";

        const std::string read = run_async(read_file_tool(path, 1, -1, roots_));
        EXPECT_EQ(read, "ERR: read_file failed: " + refusal);
        const std::string edit = run_async(edit_file_by_lines_tool(path, 1, 1, "x\n", roots_));
        EXPECT_EQ(edit, "ERR: edit_file_by_lines failed: " + refusal);
        EXPECT_FALSE(fs::exists(run_ / "trap.bak")) << "the backup is taken only of a regular file";
        const std::string create = run_async(file_create_tool(path, "x", /*overwrite=*/true, roots_));
        EXPECT_EQ(create, "ERR: file_create failed: " + refusal);
        EXPECT_TRUE(starts_with_err(run_async(file_create_tool(path, "x", /*overwrite=*/false, roots_))));
        EXPECT_TRUE(starts_with_err(run_async(list_dir_tool(path, 2, roots_))));
        // grep walks past it and still finds the regular file beside it; a search of the thing itself
        // finds nothing.
        EXPECT_EQ(run_async(grep_tool("fine", run_.string(), "*", std::nullopt, true, roots_)), "ok.txt:1: fine");
        EXPECT_EQ(run_async(grep_tool("fine", run_.string(), "trap", std::nullopt, true, roots_)),
                  "No matches found for 'fine' in " + run_.string());
        EXPECT_EQ(run_async(grep_tool("fine", path, "*", std::nullopt, true, roots_)),
                  "No matches found for 'fine' in " + path);
        // The listing shows it as a name, without opening it.
        EXPECT_NE(run_async(list_dir_tool(run_.string(), 1, roots_)).find("trap"), std::string::npos);

        struct ::stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        expect_tools_still_work();
        fs::remove(target);
        if (socket_fd_ >= 0) ::close(socket_fd_), socket_fd_ = -1;
    }
}

// Many pipes at once: more calls than the pool has threads. Before, four such calls stopped every
// file tool until a restart.
TEST_F(FileToolAttackTest, ManyPipesAtOnceNeverStallThePool) {
    for (int i = 0; i < 12; ++i) ASSERT_EQ(::mkfifo((run_ / ("p" + std::to_string(i))).c_str(), 0644), 0);
    for (int i = 0; i < 12; ++i) {
        const std::string path = (run_ / ("p" + std::to_string(i))).string();
        EXPECT_TRUE(starts_with_err(run_async(i % 2 ? edit_file_by_lines_tool(path, 1, 1, "x", roots_)
                                                    : read_file_tool(path, 1, -1, roots_))));
    }
    expect_tools_still_work();
}

// A link in the run folder to a pipe or a file outside it: never followed out, never opened.
TEST_F(FileToolAttackTest, LinksOutOfTheFolderAndToPipesAreRefused) {
    write_file(home() / "secret.txt", "TOP SECRET\n");
    ASSERT_EQ(::mkfifo((home() / "outside.fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((run_ / "inside.fifo").c_str(), 0644), 0);
    fs::create_symlink(home() / "secret.txt", run_ / "secret-link");
    fs::create_symlink(home() / "outside.fifo", run_ / "fifo-out");
    fs::create_symlink(run_ / "inside.fifo", run_ / "fifo-in");
    for (const char* name : {"secret-link", "fifo-out", "fifo-in"}) {
        SCOPED_TRACE(name);
        const std::string path = (run_ / name).string();
        EXPECT_TRUE(starts_with_err(run_async(read_file_tool(path, 1, -1, roots_))));
        EXPECT_TRUE(starts_with_err(run_async(edit_file_by_lines_tool(path, 1, 1, "x\n", roots_))));
        expect_tools_still_work();
    }
    EXPECT_EQ(test::read_file(home() / "secret.txt"), "TOP SECRET\n");
    EXPECT_EQ(run_async(grep_tool("SECRET", run_.string(), "*", std::nullopt, true, roots_)),
              "No matches found for 'SECRET' in " + run_.string());
    EXPECT_FALSE(fs::exists(run_ / "secret-link.bak"));
}

// "~" never means the home folder and never makes a folder named "~"; a name that merely begins with
// "~" (an office lock file) is an ordinary name.
TEST_F(FileToolAttackTest, TildePathsAreRefusedSayingSo) {
    struct Row {
        std::string path;
        std::function<std::string(const std::string&)> call;
    };
    const std::vector<Row> rows = {
        {"~/x.txt", [&](const std::string& p) { return file_create(p, "x", false, roots_); }},
        {"~", [&](const std::string& p) { return list_dir(p, 1, roots_); }},
        {"~root/.bashrc", [&](const std::string& p) { return read_file(p, 1, -1, roots_); }},
        {"~/.bashrc", [&](const std::string& p) { return edit_file_by_lines(p, 1, 1, "x", roots_); }},
        {"~", [&](const std::string& p) { return grep("x", p, "*", std::nullopt, true, roots_); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string answer = row.call(row.path);
        EXPECT_TRUE(starts_with_err(answer)) << answer;
        EXPECT_NE(answer.find("starts with '~'"), std::string::npos) << answer;
    }
    EXPECT_FALSE(fs::exists(run_ / "~"));
    EXPECT_FALSE(fs::exists(home() / "x.txt"));
    EXPECT_EQ(file_create("~$report.docx", "lock", false, roots_), "SUCCESS: Created file ~$report.docx");
    EXPECT_EQ(test::read_file(run_ / "~$report.docx"), "lock");
}

}  // namespace
}  // namespace tovalin::skill
