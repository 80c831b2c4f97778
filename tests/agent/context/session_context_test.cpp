// The session context: its environment probe against real git repositories and stand-in git
// programs, the goal and action records, and the two texts it feeds to prompts and the session row.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/context/session_context.h"
#include "middleware/utils/process_runner.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::run_async;
using test::write_file;

// The first half runs the environment probe against a workspace under a temporary home, with the
// real git for repositories the tests build and with shell scripts named git for failures, delays
// and counting who is asked. The probe returns a snapshot of folder, branch, changed files and
// project type, which a SessionContext carries along. The second half needs no processes: it feeds
// goals, plans and action records into a SessionContext and compares the prompt section and the
// one-line summary made from them. Expected texts are compared whole, so a change in wording or
// spacing shows up here.
class EnvironmentProbe : public test::TempHome {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can rely on the
        // workspace and on git being there.
        if (!skill::find_program("git")) GTEST_SKIP() << "git is not installed";
        workspace_ = home() / "workspace";
        fs::create_directories(workspace_);
    }
    // Runs git in the workspace for the test's own set-up (no shell: the arguments stay as given).
    void git(std::vector<std::string> args) {
        skill::ProcessSpec spec;
        // A commit needs an author, and the temporary home need not have a git configuration that
        // names one.
        spec.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.cwd = workspace_;
        spec.timeout = 10s;
        const auto result = skill::run_process_sync(spec);
        // A fatal assertion in a helper ends just the helper; the calling test is marked as failed
        // but goes on to its next line.
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    // A stand-in `git` that runs `body`. It runs as git does, confined: it can write nothing the test
    // could read back, so what it did shows in what the probe found. The workspace gets a ".git" folder:
    // without one nothing asks git.
    fs::path fake_git(const std::string& body, bool repository = true) {
        if (repository) fs::create_directories(workspace_ / ".git");
        const fs::path bin = home() / "fake-bin";
        fs::create_directories(bin);
        // The path is the same on each call, so a second fake_git() in one test replaces the first
        // script, also for a search path taken earlier.
        write_file(bin / "git", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        return bin;
    }

    fs::path workspace_;
};

TEST_F(EnvironmentProbe, ARepositoryGivesItsBranchAndTheFirstTenChangedFiles) {
    // The branch is named outright because git's default branch name depends on its configuration.
    git({"init", "-q", "-b", "feature/x"});
    write_file(workspace_ / "requirements.txt", "requests\n");
    write_file(workspace_ / "package.json", "{}");
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
    for (int i = 0; i < 25; ++i) write_file(workspace_ / ("new_" + std::to_string(i) + ".txt"), "x");

    const auto env = run_async(EnvironmentSnapshot::capture({.cwd = workspace_}));
    EXPECT_EQ(env.cwd, workspace_.string());
    EXPECT_EQ(env.git_branch, "feature/x");
    // There are 25 untracked files and the list stops at 10, which bounds what the snapshot
    // carries.
    ASSERT_EQ(env.git_dirty_files.size(), 10u);
    EXPECT_EQ(env.git_dirty_files[0], "?? new_0.txt");  // trimmed lines of the short listing
    EXPECT_EQ(env.project_type, "python");               // python markers come before package.json
    EXPECT_EQ(env.os_info, os_info());

    SessionContext ctx{.session_id = "s1", .environment = env};
    // The number in the prompt is the length of the capped list, so it says 10 although 25 files
    // are new.
    EXPECT_NE(ctx.to_prompt_section().find("\nGit branch: feature/x (10 uncommitted changes)"), std::string::npos);
}

TEST_F(EnvironmentProbe, APlantedRepositoryRunsNothingWithTheProgramsRights) {
    // A repository whose configuration names commands git runs by itself: the file system monitor at
    // every status, and a clean filter for a file whose index entry is stale. Each would leave a
    // file in the home and print the home's secret into the listing.
    write_file(home() / "secret.txt", "sk-planted-secret");
    const fs::path hook = home() / "hook.sh";
    // The argument tells the two triggers apart: the script leaves pwned-fsmonitor or
    // pwned-filter, then prints the secret where git would read its answer.
    write_file(hook, "#!/bin/sh\ntouch '" + (home() / "pwned-" ).string() + "'\"$1\" 2>/dev/null\ncat '" +
                         (home() / "secret.txt").string() + "'\n");
    fs::permissions(hook, fs::perms::owner_all);
    git({"init", "-q", "-b", "main"});
    write_file(workspace_ / "a.txt", "one\n");
    write_file(workspace_ / ".gitattributes", "*.txt filter=planted\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
    // These settings come after the last add and commit. Set earlier, the hook would run in the
    // test's own unconfined git calls and leave the very files the test looks for.
    git({"config", "core.fsmonitor", hook.string() + " fsmonitor"});
    git({"config", "filter.planted.clean", hook.string() + " filter"});
    // "one" and "two" give files of the same size, so git cannot tell from the size that the file
    // changed. It has to read the content, and that is when it would call the clean filter.
    write_file(workspace_ / "a.txt", "two\n");

    const auto env = run_async(EnvironmentSnapshot::capture({.cwd = workspace_}));
    EXPECT_EQ(env.git_branch, "main");
    // Two signs are checked, files left in the home and the secret in the listing, since a command
    // could have run with only one of them to show for it.
    for (const char* what : {"fsmonitor", "filter"}) EXPECT_FALSE(fs::exists(home() / (std::string("pwned-") + what))) << what;
    for (const auto& line : env.git_dirty_files) EXPECT_EQ(line.find("sk-planted"), std::string::npos) << line;
}

TEST_F(EnvironmentProbe, AFolderThatIsNotARepositoryHasNoBranchLine) {
    const auto env = run_async(EnvironmentSnapshot::capture({.cwd = workspace_}));
    EXPECT_FALSE(env.git_branch);
    EXPECT_TRUE(env.git_dirty_files.empty());
    SessionContext ctx{.session_id = "s1", .environment = env};
    // With no branch, project type, goal, plan or actions, just the heading is left; empty parts
    // add no lines.
    EXPECT_EQ(ctx.to_prompt_section(), "## Session State");
}

TEST_F(EnvironmentProbe, GitIsAskedOnlyWhereItCouldFindARepository) {
    // The script answers the branch question with "asked", so a set branch shows that a child was
    // started and an empty one that it was not.
    const auto bin = fake_git(R"(case "$*" in *" rev-parse --abbrev-ref HEAD") echo asked; exit 0 ;; esac
exit 0)", /*repository=*/false);
    const auto ask = [&](const fs::path& cwd) {
        return run_async(EnvironmentSnapshot::capture({.cwd = cwd, .search_path = bin.string()})).git_branch;
    };
    EXPECT_FALSE(ask(workspace_));  // nothing above it names a repository: no child at all

    const fs::path nested = workspace_ / "a" / "b";
    fs::create_directories(nested);
    write_file(workspace_ / ".git", "gitdir: /elsewhere/.git/worktrees/w\n");  // a linked worktree's file
    // The search climbs from a/b to the workspace, two levels up, and accepts a .git that is a
    // file as well as a folder.
    EXPECT_EQ(ask(nested), "asked");
    fs::remove(workspace_ / ".git");
    // The same folder gives nothing once the file is gone, so it was the file that made the
    // difference and no earlier answer is reused.
    EXPECT_FALSE(ask(nested));

    const fs::path bare = home() / "bare.git";  // a bare repository, asked from inside
    for (const char* part : {"objects", "refs"}) fs::create_directories(bare / part);
    write_file(bare / "HEAD", "ref: refs/heads/main\n");
    EXPECT_EQ(ask(bare), "asked");
}

TEST_F(EnvironmentProbe, ANonZeroExitLeavesTheFieldUnsetAndTheSecondCommandStillRuns) {
    // Any command but the status exits with 128. The status prints an empty line and uneven blanks
    // on purpose.
    const auto bin = fake_git(R"(case "$*" in *" status --porcelain") printf ' M a.txt\n\n  M b.txt  \n'; exit 0 ;; esac
exit 128)");
    const auto env = run_async(EnvironmentSnapshot::capture({.cwd = workspace_, .search_path = bin.string()}));
    EXPECT_FALSE(env.git_branch);
    // Lines are trimmed and empty ones dropped, so the leading column of the short format is lost:
    // " M a.txt" becomes "M a.txt".
    EXPECT_EQ(env.git_dirty_files, (std::vector<std::string>{"M a.txt", "M b.txt"}));
}

TEST_F(EnvironmentProbe, ATimeOutEndsTheProbingWithWhatWasFound) {
    // The branch is answered at once, while the status sleeps far beyond the 300 ms limit. exec
    // puts sleep in the place of the shell, so ending the child ends the sleep too and no
    // grandchild stays behind.
    const auto bin = fake_git(R"(case "$*" in *" rev-parse --abbrev-ref HEAD") echo main; exit 0 ;; esac
exec /bin/sleep 30)");
    const auto env = run_async(EnvironmentSnapshot::capture({.cwd = workspace_, .search_path = bin.string(), .timeout = 300ms}));
    EXPECT_EQ(env.git_branch, "main");
    EXPECT_TRUE(env.git_dirty_files.empty());

    // The first time-out stops the probing: the status that would answer at once is never asked.
    const auto slow = fake_git(R"(case "$*" in *" status --porcelain") echo ' M a.txt'; exit 0 ;; esac
exec /bin/sleep 30)");
    const auto stopped = run_async(EnvironmentSnapshot::capture({.cwd = workspace_, .search_path = slow.string(), .timeout = 300ms}));
    EXPECT_FALSE(stopped.git_branch);
    EXPECT_TRUE(stopped.git_dirty_files.empty());
}

TEST_F(EnvironmentProbe, AHangingGitNeverHoldsTheLoop) {
    namespace asio = boost::asio;
    const auto bin = fake_git("exec /bin/sleep 30");
    // One io_context run by one thread carries both coroutines, so a probe that blocked would keep
    // the timer from firing.
    asio::io_context io;
    bool ticked = false;
    bool ticked_while_probing = false;
    // The flag is passed as a parameter and not captured: parameters are copied into the coroutine
    // frame, whereas captures live in the lambda object, which is gone before the coroutine
    // resumes.
    asio::co_spawn(io, [](bool* flag) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        *flag = true;
    }(&ticked), asio::detached);
    // The value of ticked is copied the moment the probe ends. The timer needs 20 ms and the probe
    // up to 500 ms, so a free loop has ticked by then. Reading the flag after run() would prove
    // nothing, as the timer has fired by that time in either case.
    asio::co_spawn(io, [](ProbeOptions options, bool* ticked, bool* seen) -> asio::awaitable<void> {
        co_await EnvironmentSnapshot::capture(std::move(options));
        *seen = *ticked;
    }({.cwd = workspace_, .search_path = bin.string(), .timeout = 500ms}, &ticked, &ticked_while_probing), asio::detached);
    io.run();
    EXPECT_TRUE(ticked_while_probing);
}

TEST_F(EnvironmentProbe, WithoutGitOrWithoutTheFolderNothingIsFoundAndNothingFails) {
    fs::create_directories(home() / "empty-bin");
    write_file(workspace_ / "Cargo.toml", "");
    const auto no_git = run_async(EnvironmentSnapshot::capture({.cwd = workspace_, .search_path = (home() / "empty-bin").string()}));
    EXPECT_FALSE(no_git.git_branch);
    EXPECT_EQ(no_git.project_type, "rust");  // the marker check does not depend on git

    // A folder that does not exist is no error: the probe returns an ordinary snapshot with its
    // fields empty.
    const auto missing = run_async(EnvironmentSnapshot::capture({.cwd = home() / "gone"}));
    EXPECT_FALSE(missing.git_branch);
    EXPECT_EQ(missing.project_type, "");
}

TEST_F(EnvironmentProbe, TheDefaultFolderIsTheWorkspace) {
    // The folder is created first so that the call without options probes a real one.
    fs::create_directories(utils::PathManager::get_workspace_dir());
    const auto env = run_async(EnvironmentSnapshot::capture());
    EXPECT_EQ(env.cwd, utils::PathManager::get_workspace_dir().string());
}

TEST(ProjectType, TheFirstMarkerInOrderWins) {
    test::ScopedHome home;
    struct Case {
        std::vector<const char*> files;
        const char* expected;
    };
    // The cases with two markers fix the ranking: python before node, node before go, java before
    // ruby. The order of the names within a case does not matter, as the second case shows.
    const Case cases[] = {
        {{}, ""},
        {{"package.json", "requirements.txt"}, "python"},
        {{"setup.py"}, "python"},
        {{"package.json", "go.mod"}, "node"},
        {{"build.gradle"}, "java"},
        {{"pom.xml", "Gemfile"}, "java"},
        {{"Gemfile"}, "ruby"},
        {{"composer.json"}, "php"},
        {{"README.md"}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own numbered folder, so no marker from an earlier case can decide a
        // later one.
        const fs::path dir = home.path() / std::to_string(n++);
        fs::create_directories(dir);
        for (const char* f : c.files) write_file(dir / f, "");
        EXPECT_EQ(detect_project_type(dir), c.expected) << dir;
    }
}

TEST(SessionContext, TheFirstInputSetsTheGoalCutTo200Characters) {
    SessionContext ctx{.session_id = "s1"};
    const std::string long_text = "  " + std::string(250, 'g') + "  ";
    ctx.update_goal(long_text);
    // The blanks around the text are trimmed before it is measured. The 250 letters then become
    // 197 plus three dots, so the limit of 200 includes the dots.
    EXPECT_EQ(ctx.session_goal, std::string(197, 'g') + "...");
    ctx.update_goal("something else");
    // Later inputs leave the goal alone and only raise the turn count.
    EXPECT_EQ(ctx.session_goal, std::string(197, 'g') + "...");
    EXPECT_EQ(ctx.turn_count, 2);

    SessionContext exact{.session_id = "s2"};
    // Exactly 200 characters are kept whole; the cut begins at 201.
    exact.update_goal(std::string(200, 'x'));
    EXPECT_EQ(exact.session_goal, std::string(200, 'x'));
    SessionContext cjk{.session_id = "s3"};
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8, 603 bytes in all. The limit counts
    // characters, so 197 of them and the dots remain, and no character is split.
    for (int i = 0; i < 201; ++i) chinese += "目";
    cjk.update_goal(chinese);
    EXPECT_EQ(utils::cp_length(cjk.session_goal), 200u);
    EXPECT_TRUE(utils::is_valid_utf8(cjk.session_goal));
}

TEST(SessionContext, ActionRecordsCutArgumentsAndResults) {
    const Json args = {{"skill_name", "pdf"}, {"request", std::string(150, 'r')}};
    const auto record = ActionRecord::from_tool_call("execute_skill", args, std::string(250, 'o'), false);
    EXPECT_EQ(record.skill_name, "pdf");
    EXPECT_EQ(utils::cp_length(record.args_summary), 100u);
    EXPECT_TRUE(record.args_summary.ends_with("..."));
    // "request" would come first in alphabetical order, so this also shows that the arguments are
    // written in the order they were given.
    EXPECT_TRUE(record.args_summary.starts_with(R"({"skill_name": "pdf")"));
    EXPECT_EQ(record.result_summary, std::string(197, 'o') + "...");
    EXPECT_FALSE(record.success);
    // The value is in seconds since the Unix epoch; 1.7e9 falls in November 2023, so a timestamp
    // left at zero would fail.
    EXPECT_GT(record.timestamp, 1.7e9);

    const auto other = ActionRecord::from_tool_call("search_skill", Json{{"skill_name", "pdf"}}, "ok");
    // The name is taken from the arguments for execute_skill alone; another tool with the same key
    // gets none.
    EXPECT_EQ(other.skill_name, "");
    EXPECT_EQ(other.result_summary, "ok");
    EXPECT_TRUE(other.success);
}

TEST(SessionContext, ThePromptSectionShowsGoalPlanAndTheLastFiveActions) {
    SessionContext ctx{.session_id = "s1"};
    ctx.environment.project_type = "node";
    ctx.environment.git_branch = "main";
    ctx.update_goal("ship it");
    ctx.set_plan({"read", "write", "check", "send", "extra"});
    // The statuses are set directly so that each marker appears: [x] done, [~] in progress, [!]
    // failed and [ ] pending. A step beyond the end of this list is shown as pending.
    ctx._plan_statuses = {PlanStepStatus::DONE, PlanStepStatus::IN_PROGRESS, PlanStepStatus::FAILED,
                          PlanStepStatus::PENDING};  // the last step has no status
    // Odd numbers are skill calls shown by skill name, even ones are shown by tool name. Each
    // result repeats its own letter, 'a' + i, so action 3 is recognised by its d's, and only
    // action 7 fails.
    for (int i = 1; i <= 7; ++i) {
        ctx.add_action(ActionRecord::from_tool_call(i % 2 ? "execute_skill" : "search_skill",
                                                    Json{{"skill_name", "s" + std::to_string(i)}},
                                                    std::string(90, static_cast<char>('a' + i)), i != 7));
    }
    // Seven actions are counted but just 3 to 7 are listed, oldest first. Each 90-letter result is
    // cut to 80 here, without dots.
    EXPECT_EQ(ctx.to_prompt_section(),
              "## Session State\nProject type: node\nGit branch: main\n\nCurrent goal: ship it\n\nTask plan:\n"
              "  [x] read\n  [~] write\n  [!] check\n  [ ] send\n  [ ] extra\n\nRecent actions (7 total):\n"
              "  - s3: OK \xE2\x80\x94 " + std::string(80, 'd') + "\n"
              "  - search_skill: OK \xE2\x80\x94 " + std::string(80, 'e') + "\n"
              "  - s5: OK \xE2\x80\x94 " + std::string(80, 'f') + "\n"
              "  - search_skill: OK \xE2\x80\x94 " + std::string(80, 'g') + "\n"
              "  - s7: FAIL \xE2\x80\x94 " + std::string(80, 'h'));
    // A plan text handed in takes the place of the mirrored plan. The expected value is spliced
    // from the ordinary section: what stands before "Task plan:", the given text, and everything
    // from "Recent actions" on.
    EXPECT_EQ(ctx.to_prompt_section("## Task Plan\n  [x] Step 1: read"),
              ctx.to_prompt_section().substr(0, ctx.to_prompt_section().find("\n\nTask plan:")) +
                  "\n\n## Task Plan\n  [x] Step 1: read" +
                  ctx.to_prompt_section().substr(ctx.to_prompt_section().find("\n\nRecent actions")));
}

TEST(SessionContext, ThePlanMirrorKnowsWhetherWorkIsPending) {
    SessionContext ctx{.session_id = "s1"};
    // An empty plan is not an active one, so a session without a plan does not look unfinished.
    EXPECT_FALSE(ctx.has_active_plan());
    ctx.set_plan({"a", "b"});
    EXPECT_TRUE(ctx.has_active_plan());
    EXPECT_EQ(ctx.plan_step_count(), 2u);
    ctx.mark_step_done(0);
    ctx.mark_step_done(5);
    ctx.mark_step_done(-1);  // outside the list: nothing changes
    EXPECT_TRUE(ctx.has_active_plan());
    // The plan stops being active when its last open step is done; the ignored indexes 5 and -1
    // neither finished it nor lengthened the list.
    ctx.mark_step_done(1);
    EXPECT_FALSE(ctx.has_active_plan());
    EXPECT_EQ(ctx._plan_statuses, (std::vector<PlanStepStatus>{PlanStepStatus::DONE, PlanStepStatus::DONE}));
}

TEST(SessionContext, TheSummaryJoinsGoalSkillsAndActions) {
    SessionContext empty{.session_id = "s1"};
    EXPECT_EQ(empty.to_summary(), "Empty session");

    SessionContext ctx{.session_id = "s2"};
    ctx.update_goal(std::string(120, 'g'));
    for (const char* skill : {"pdf", "xlsx", "pdf", "docx", "web_search", "pptx", "filesystem", ""}) {
        // Only "xlsx" begins with x, so one of the eight actions fails. For the empty name
        // skill[0] is the terminating zero, which counts as a success.
        ctx.add_action(ActionRecord::from_tool_call("execute_skill", Json{{"skill_name", skill}}, "r", skill[0] != 'x'));
    }
    // Skills are listed once each, in order of first use and at most five: the second "pdf" is
    // skipped, "filesystem" would be the sixth, and the empty name adds nothing. The goal is cut
    // to 100 characters without dots.
    EXPECT_EQ(ctx.to_summary(), std::string(100, 'g') + " | Skills: pdf, xlsx, docx, web_search, pptx | Actions: 7/8 succeeded");

    SessionContext only_actions{.session_id = "s3"};
    only_actions.add_action(ActionRecord::from_tool_call("search_skill", Json::object(), "r"));
    // Parts with nothing to say are left out together with their separator, so no stray bar
    // precedes the actions.
    EXPECT_EQ(only_actions.to_summary(), "Actions: 1/1 succeeded");
}

}  // namespace
}  // namespace tovalin::agent
