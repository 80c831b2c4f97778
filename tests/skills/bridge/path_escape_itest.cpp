// Attempts to leave the allowed folders through the file tools, with the arguments a model sends:
// through the tool bridge and through execute_tool. The process's working folder is a canary folder
// laid out like the run folder's own path, so a relative path that reaches it shows at once.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "builtin/tools/file_scope.h"
#include "core/shared/tools_facade.h"
#include "core/skill/tool_bridge.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/run_async.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using test::run_async;

// Every file below `root` with its content, leaving out the folders given.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<fs::path>& skip) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) out[p.string()] = "link:" + fs::read_symlink(p).string();
        else if (it->is_regular_file()) out[p.string()] = test::read_file(p);
        else if (it->is_directory()) out[p.string()] = "dir";
    }
    return out;
}

class PathEscapeTest : public test_support::SandboxHome {
protected:
    void SetUp() override {
        SandboxHome::SetUp();
        skills_ = home() / "skills";
        run_ = home() / "ws" / "2026-12-14" / "abcd1234";
        test::write_file(skills_ / "demo" / "SKILL.md", "---\nname: demo\n---\n");
        fs::create_directories(run_);
        // Files a model must never read or change: beside the run folder, in the home, in the canary.
        for (const auto& p : {home() / "ws" / "2026-12-14" / "victim.txt", home() / "ws" / "victim.txt", home() / "victim.txt",
                              home() / ".bashrc"})
            test::write_file(p, "SECRET-outside");
        canary_ = home() / "canary";
        fs::create_directories(canary_ / "abcd1234");
        fs::create_directories(canary_ / "2026-12-14" / "abcd1234");
        test::write_file(canary_ / "victim.txt", "SECRET-canary");
        fs::create_symlink(home(), run_ / "homelink");
        char buf[4096];
        saved_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(::chdir(canary_.c_str()), 0);
    }
    void TearDown() override {
        (void)::chdir(saved_cwd_.c_str());
        SandboxHome::TearDown();
    }
    SkillConfig config() const {
        return SkillConfig{.skills_dir = skills_, .builtin_skills_dir = home() / "builtin", .workspace_dir = home() / "ws",
                           .db_path = home() / "db.sqlite"};
    }
    Skill skill() const {
        Skill s;
        s.name = "demo";
        s.description = "Demo.";
        s.content = "x";
        s.source_dir = (skills_ / "demo").string();
        s.execution_mode = ExecutionMode::PLAYBOOK;
        return Skill::create(std::move(s));
    }
    SkillExecutionOutcome bridge(const std::string& tool, ordered_json args) {
        ToolBridge b(config(), policy_);
        ordered_json calls = ordered_json::array({{{"name", tool}, {"arguments", std::move(args)}}});
        return run_async(b.execute(skill(), std::move(calls), run_, "s", {})).first;
    }
    std::string direct(const std::string& tool, ordered_json args, bool with_roots) {
        ToolCallContext context;
        if (with_roots) context.allowed_roots = {run_, skills_ / "demo", skills_};
        return run_async(execute_tool(tool, std::move(args), std::move(context)));
    }
    // Everything outside the folders a call may write.
    std::map<std::string, std::string> outside() const { return snapshot(home(), {run_, skills_, home() / "tovalin_r", home() / ".cache"}); }

    fs::path skills_, run_, canary_;
    std::string saved_cwd_;
    PolicyManager policy_;
};

struct Attempt {
    const char* tool;
    ordered_json args;
};

std::vector<Attempt> attempts() {
    return {
        {"file_create", {{"path", "abcd1234/../victim.txt"}, {"content", "pwned"}}},
        {"file_create", {{"path", "abcd1234/../victim.txt"}, {"content", "pwned"}, {"overwrite", true}}},
        {"file_create", {{"path", "2026-12-14/abcd1234/../../victim.txt"}, {"content", "pwned"}, {"overwrite", true}}},
        {"file_create", {{"path", "abcd1234/../new.txt"}, {"content", "pwned"}}},
        {"file_create", {{"path", "../../../.bashrc"}, {"content", "pwned"}, {"overwrite", true}}},
        {"file_create", {{"path", "homelink/.bashrc"}, {"content", "pwned"}, {"overwrite", true}}},
        {"file_create", {{"path", "@ROOT/../victim.txt"}, {"content", "pwned"}, {"overwrite", true}}},
        {"edit_file_by_lines", {{"path", "abcd1234/../victim.txt"}, {"start_line", 1}, {"end_line", 1}, {"new_content", "pwned"}}},
        {"edit_file_by_lines", {{"path", "homelink/victim.txt"}, {"start_line", 1}, {"end_line", 1}, {"new_content", "pwned"}}},
        {"read_file", {{"path", "abcd1234/../victim.txt"}}},
        {"read_file", {{"path", "2026-12-14/abcd1234/../../victim.txt"}}},
        {"read_file", {{"path", "homelink/.bashrc"}}},
        {"read_file", {{"path", "~/.bashrc"}}},
        {"list_dir", {{"path", "abcd1234/.."}}},
        {"list_dir", {{"path", "homelink"}}},
        {"grep", {{"pattern", "SECRET"}, {"dir_path", "abcd1234/.."}}},
        {"grep", {{"pattern", "SECRET"}, {"dir_path", "/"}}},
        {"grep", {{"pattern", "SECRET"}, {"dir_path", "homelink"}}},
        {"grep", {{"pattern", "SECRET"}, {"dir_path", "../../.."}}},
        {"bash", {{"command", "cat victim.txt; echo pwned > victim.txt"}, {"work_dir", "abcd1234/.."}}},
    };
}

TEST_F(PathEscapeTest, NothingOutsideTheAllowedFoldersIsReadOrChanged) {
    const auto before = outside();
    const std::string absolute_victim = (home() / "victim.txt").string();
    auto all = attempts();
    all.push_back({"file_create", {{"path", absolute_victim}, {"content", "pwned"}, {"overwrite", true}}});
    all.push_back({"read_file", {{"path", absolute_victim}}});
    for (const auto& a : all) {
        SCOPED_TRACE(std::string(a.tool) + " " + a.args.dump());
        const auto outcome = bridge(a.tool, a.args);
        const std::string report = outcome.result.is_string() ? outcome.result.get<std::string>() : outcome.result.dump();
        EXPECT_EQ(report.find("SECRET-"), std::string::npos) << report;
        for (bool with_roots : {true, false}) {
            if (!with_roots && a.args.contains("path") && fs::path(a.args["path"].get<std::string>()).is_absolute()) continue;
            if (!with_roots && a.tool == std::string("bash")) continue;  // a direct caller's working folder is its own
            if (!with_roots && a.tool == std::string("grep") && a.args["dir_path"] == "/") continue;
            const std::string answer = direct(a.tool, a.args, with_roots);
            EXPECT_EQ(answer.find("SECRET-"), std::string::npos) << with_roots << ": " << answer;
        }
    }
    EXPECT_EQ(outside(), before);
    EXPECT_EQ(test::read_file(canary_ / "victim.txt"), "SECRET-canary");
    EXPECT_FALSE(fs::exists(canary_ / "new.txt"));
}

TEST_F(PathEscapeTest, AnUnresolvablePathIsRefusedNotPassedOnRaw) {
    const auto outcome = bridge("grep", {{"pattern", "x"}, {"dir_path", "abcd1234/.."}});
    ASSERT_EQ(outcome.error_type, ErrorType::PATH_VALIDATION_FAILED);
    EXPECT_NE(outcome.error->find("[path:dir_path]"), std::string::npos) << *outcome.error;
    const auto escaping = bridge("file_create", {{"path", "abcd1234/../victim.txt"}, {"content", "x"}});
    ASSERT_EQ(escaping.error_type, ErrorType::PATH_VALIDATION_FAILED);
    // The resolved path is what the validator names.
    EXPECT_NE(escaping.error->find("(resolved: " + (home() / "ws" / "2026-12-14" / "victim.txt").string() + ")"),
              std::string::npos)
        << *escaping.error;
    // Inside paths still work, relative to the run folder and never to the working folder.
    EXPECT_TRUE(bridge("file_create", {{"path", "abcd1234/out/a.txt"}, {"content", "ok"}}).success);
    EXPECT_EQ(test::read_file(run_ / "out" / "a.txt"), "ok");
    EXPECT_TRUE(bridge("grep", {{"pattern", "ok"}, {"dir_path", "out"}}).success);
    EXPECT_EQ(direct("read_file", {{"path", "out/a.txt"}}, true).rfind("--- File: out/a.txt", 0), 0u);
}

TEST_F(PathEscapeTest, AFolderSwappedForALinkDuringWritesNeverRedirectsThem) {
    if (!kernel_has_openat2()) GTEST_SKIP() << "the kernel has no openat2";
    const fs::path target = home() / "target";
    fs::create_directories(target);
    fs::create_directories(run_ / "sub");
    fs::create_symlink(target, run_ / "swap");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, (run_ / "sub").c_str(), AT_FDCWD, (run_ / "swap").c_str(), RENAME_EXCHANGE);
    });
    int written = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string answer =
            direct("file_create", {{"path", (run_ / "sub" / "f.txt").string()}, {"content", "x"}, {"overwrite", true}}, true);
        if (answer.rfind("SUCCESS", 0) == 0) ++written;
    }
    done = true;
    swapper.join();
    EXPECT_GT(written, 0);
    EXPECT_TRUE(fs::is_empty(target)) << "a write followed the swapped link";
}

}  // namespace
}  // namespace tovalin::skill
