// The session's runtime state on real files: loading what is there (or a fresh state), the event
// operations, copying a run's outcome, and whole-file writes that a killed writer cannot tear.
#include <csignal>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/context/block_store.h"
#include "core/tovalin_r/core/context/runtime_state.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using tovalin::test::read_file;
using tovalin::test::write_file;

// The tests drive a store that holds one session's state in memory over a JSON file, and the event
// methods that change that state. Data goes from the file through load() or get() into a
// RuntimeState, is changed in place by events or by a finished run's outcome, and reaches the disk
// again at save(). The fixture gives each test its own session folder, while the later tests work
// on a bare RuntimeState without files. Calls build on one another: a plan, its steps and its
// artifacts follow a user input, and sealing the block ends that input.
class RuntimeStateFile : public tovalin::test::TempHome {
protected:
    fs::path session_dir() { return ensure_session_dir(home() / "context", "s1"); }
    fs::path state_path() { return session_dir() / "runtime_state.json"; }
};

TEST_F(RuntimeStateFile, WithoutAFileTheStateIsFreshAndNothingIsWritten) {
    RuntimeStateStore store("s1", session_dir());
    RuntimeState& state = store.get();
    EXPECT_EQ(state.session_id, "s1");
    EXPECT_EQ(state.current_status, "awaiting_user");
    EXPECT_EQ(state.plan_version, 0);
    EXPECT_FALSE(state.last_effective_action);
    // get() builds the state in memory alone; a file appears when save() is called, so merely
    // opening a session leaves no trace of it here.
    EXPECT_FALSE(fs::exists(store.path()));
    EXPECT_EQ(store.path(), state_path());
}

TEST_F(RuntimeStateFile, MissingKeysTakeDefaultsAndUnknownKeysAreIgnored) {
    write_file(state_path(), R"({"session_id": "s1", "plan_version": 3, "recent_refs": ["/a", "/b"],
                                "need_replan": true, "future_field": {"x": 1}})");
    RuntimeStateStore store("s1", session_dir());
    const auto& state = store.load();
    EXPECT_EQ(state.plan_version, 3);
    EXPECT_EQ(state.recent_refs, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(state.need_replan);
    EXPECT_EQ(state.current_status, "awaiting_user");
    EXPECT_EQ(state.turn_count, 0);
}

TEST_F(RuntimeStateFile, ValuesOfTheWrongKindTakeTheirDefaultAndKeepTheRest) {
    // One key for each way a value can be wrong: text for a count, a number for an optional
    // string, a mixed list and a negative step. A single bad element drops its whole list, so
    // ["a", 5] becomes empty and not ["a"].
    write_file(state_path(), R"({"plan_version": "three", "turn_count": 4, "blocked_actions": ["a", 5],
                                "last_effective_action": 7, "current_goal_text": "keep me",
                                "active_plan_step": 9223372036854775807, "completed_plan_steps": [-1]})");
    tovalin::test::LogCapture log;
    RuntimeStateStore store("s1", session_dir());
    const auto& state = store.load();
    EXPECT_EQ(state.plan_version, 0);
    EXPECT_TRUE(state.blocked_actions.empty());
    EXPECT_FALSE(state.last_effective_action);
    EXPECT_EQ(state.turn_count, 4);
    EXPECT_EQ(state.current_goal_text, "keep me");
    EXPECT_EQ(state.active_plan_step, 0);  // a count that could only overflow when counted on
    EXPECT_TRUE(state.completed_plan_steps.empty());
    // The rejected names share one warning and follow the order in which the state writes its
    // keys, not the order of the input: active_plan_step comes before blocked_actions here
    // although the text above has it after.
    EXPECT_TRUE(log.contains(
        "plan_version, active_plan_step, completed_plan_steps, blocked_actions, last_effective_action",
        spdlog::level::warn));
}

TEST_F(RuntimeStateFile, AFileThatIsNotAJsonObjectGivesAFreshStateAndAWarning) {
    // An object cut off before its closing brace, valid JSON of the wrong kind, an empty file, and
    // bytes that are not UTF-8.
    for (const char* text : {"{\"plan_version\": 3", "[1, 2]", "", "\xFF\xFE"}) {
        SCOPED_TRACE(text);
        write_file(state_path(), text);
        tovalin::test::LogCapture log;
        RuntimeStateStore store("s1", session_dir());
        EXPECT_EQ(store.load().plan_version, 0);
        // The unreadable file supplies no session id, so the fresh state takes the one the store
        // was constructed with.
        EXPECT_EQ(store.load().session_id, "s1");
        EXPECT_TRUE(log.contains("Failed to load runtime state, creating fresh: ", spdlog::level::warn));
        EXPECT_EQ(read_file(state_path()), text);  // the broken file is left for a person to look at
    }
}

TEST_F(RuntimeStateFile, SavedStateReadsBackWholeInFileOrder) {
    {
        // This store goes out of scope before the next one opens, so what the second store returns
        // has been through the file.
        RuntimeStateStore store("s1", session_dir());
        auto& state = store.get();
        state.on_user_input("整理文件", "block_0002");
        state.on_plan_generated(3);
        state.on_new_artifact("/abs/artifact_0001.md");
        state.last_effective_action = "pdf";
        store.save();
    }
    const std::string text = read_file(state_path());
    EXPECT_NE(text.find("\n  \"current_goal_text\": \"整理文件\""), std::string::npos);  // two spaces, non-ASCII kept
    const auto parsed = utils::json_parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed->items()) keys.push_back(k);
    // The expected list is not alphabetical, so it holds only while both the writer and json_parse
    // keep keys in insertion order. A new or moved field in the state has to be placed here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "active_block_id", "current_goal_text", "plan_version",
                                              "active_plan_step", "completed_plan_steps", "open_loops", "blocked_actions",
                                              "need_replan", "last_effective_action", "recent_refs", "current_status",
                                              "turn_count", "updated_at"}));
    RuntimeStateStore again("s1", session_dir());
    const auto& state = again.load();
    EXPECT_EQ(state.to_json(), *parsed);
    EXPECT_EQ(state.active_block_id, "block_0002");
    EXPECT_EQ(state.current_status, "executing");
    // The 3 given to on_plan_generated is not the version: each new plan raises plan_version by
    // one, here from 0 to 1.
    EXPECT_EQ(state.plan_version, 1);
    EXPECT_EQ(state.turn_count, 1);
    // The mask removes what is not a permission bit, and the rest must be exactly 0600: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(state_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RuntimeStateFile, TheStateIsReadOnceAndThenServedFromMemory) {
    write_file(state_path(), R"({"turn_count": 1})");
    RuntimeStateStore store("s1", session_dir());
    EXPECT_EQ(store.load().turn_count, 1);
    // The file changes behind a store that has already read it. The state in memory wins, so a
    // live store does not notice writes made by others.
    write_file(state_path(), R"({"turn_count": 9})");
    EXPECT_EQ(store.get().turn_count, 1);
}

TEST_F(RuntimeStateFile, AFailedSaveKeepsTheStateInMemoryAndTheOldFile) {
    RuntimeStateStore store("s1", session_dir());
    fs::create_directories(state_path());  // a folder where the file should be
    tovalin::test::LogCapture log;
    store.get().turn_count = 5;
    // save() returns normally when it cannot write; the warning in the log is the sign of it, and
    // the caller goes on with the state in memory.
    store.save();
    EXPECT_EQ(store.get().turn_count, 5);
    EXPECT_TRUE(log.contains("Failed to save runtime state", spdlog::level::warn));
}

TEST_F(RuntimeStateFile, AKilledWriterLeavesTheOldOrTheNewFileNeverATornOne) {
    RuntimeStateStore store("s1", session_dir());
    RuntimeState a;
    a.session_id = "s1";
    a.current_goal_text = "A";
    RuntimeState b = a;
    b.current_goal_text = "B";
    // With 4000 references each file passes 100,000 characters, which keeps a save busy long
    // enough for a kill to land in the middle of one.
    for (int i = 0; i < 4000; ++i) {
        a.recent_refs.push_back("/context/a/artifact_" + std::to_string(i) + ".md");
        b.recent_refs.push_back("/context/b/artifact_" + std::to_string(i) + ".md");
    }
    // A complete file has to exist before the fork, so that there is an old version to fall back
    // on however early the child dies.
    store.save(a);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The child never leaves this loop by itself. Round 0 saves b over the a already on disk,
        // round 1 saves a again, so each save changes the whole content.
        for (int i = 0;; ++i) {
            store.save(i % 2 ? a : b);
            const char byte = 1;
            // _exit ends the child without running the exit handlers and destructors it inherited
            // from the test process, which belong to the parent.
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        }
    }
    ::close(ready[1]);
    char buffer[3];
    std::size_t got = 0;
    // One byte arrives per finished save, so three bytes prove that the child is well into its
    // loop. A read may return fewer bytes than asked for, hence the loop, and 0 would mean that
    // the child has gone.
    while (got < sizeof buffer) {
        const auto n = ::read(ready[0], buffer + got, sizeof buffer - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ::kill(child, SIGKILL);  // somewhere inside a save
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // The child must have died from the signal; an ordinary exit would mean that its loop stopped
    // early and nothing was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto parsed = utils::json_parse(read_file(state_path()));
    ASSERT_TRUE(parsed && parsed->is_object());
    const auto state = RuntimeState::from_json(*parsed);
    // Whole states are compared because a file mixing references of a and b could still parse as
    // JSON, yet would equal neither.
    EXPECT_TRUE(state.to_json() == a.to_json() || state.to_json() == b.to_json());
}

TEST(RuntimeState, IneffectiveActionsAskForAReplanFromTheSecondDistinctName) {
    RuntimeState state;
    state.on_ineffective_action("pdf");
    state.on_ineffective_action("pdf");
    // The repeated "pdf" is stored once, so one name is blocked and no replan is asked for;
    // "web_search" makes it two and sets the flag.
    EXPECT_EQ(state.blocked_actions, (std::vector<std::string>{"pdf"}));
    EXPECT_FALSE(state.need_replan);
    state.on_ineffective_action("web_search");
    EXPECT_TRUE(state.need_replan);
    // 19 characters is the length of a timestamp to the second, such as 2026-03-17T14:05:09.
    EXPECT_EQ(state.updated_at.size(), 19u);

    state.on_effective_action("pdf");
    // A success lifts the block from that one name and leaves the others blocked.
    EXPECT_EQ(state.blocked_actions, (std::vector<std::string>{"web_search"}));
    EXPECT_EQ(state.last_effective_action, "pdf");
}

TEST(RuntimeState, ANewInputClearsThePerInputControlFieldsButKeepsRefsAndPlan) {
    RuntimeState state;
    state.on_user_input("goal", "block_0001");
    state.on_plan_generated(2);
    state.on_step_completed(0);
    // Completing the same step twice changes nothing more: step 0 is listed once and the active
    // step stays at 0 + 1 = 1.
    state.on_step_completed(0);
    EXPECT_EQ(state.completed_plan_steps, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(state.active_plan_step, 1);
    state.on_new_artifact("/r1");
    state.on_new_artifact("/r1");
    state.on_new_artifact("/r2");
    state.open_loops = {"x"};
    state.on_ineffective_action("a");
    state.on_ineffective_action("b");

    // The clearing is already done when the block is sealed, before another input arrives.
    // References and plan progress outlive it, because a later input may still build on them.
    state.on_block_sealed();
    EXPECT_EQ(state.current_status, "awaiting_user");
    EXPECT_TRUE(state.open_loops.empty());
    EXPECT_TRUE(state.blocked_actions.empty());
    EXPECT_FALSE(state.need_replan);
    EXPECT_EQ(state.recent_refs, (std::vector<std::string>{"/r1", "/r2"}));
    EXPECT_EQ(state.plan_version, 1);
    EXPECT_EQ(state.completed_plan_steps, (std::vector<std::int64_t>{0}));

    state.on_user_input("next");  // no block id: the old one stays
    EXPECT_EQ(state.active_block_id, "block_0001");
    EXPECT_EQ(state.turn_count, 2);
    EXPECT_EQ(state.current_status, "planning");
}

TEST(RuntimeState, SyncCopiesAPlannedRunsOutcome) {
    SessionContext ctx{.session_id = "s1"};
    ctx.update_goal("build the report");
    RuntimeState state;
    state.on_plan_generated(3);  // plan_version 1, overridden below
    RunOutcome run{.has_plan = true,
                   .current_plan_step_idx = 2,
                   .plan_step_statuses = {PlanStepStatus::DONE, PlanStepStatus::FAILED, PlanStepStatus::DONE},
                   .blocked_skills = {"zeta", "alpha", "mid"},
                   .execute_failures = 3,
                   .replan_count = 1};
    state.updated_at = "before";
    sync_from_agent_run(state, &run, &ctx);
    EXPECT_EQ(state.current_goal_text, "build the report");
    EXPECT_EQ(state.turn_count, 1);
    EXPECT_EQ(state.active_plan_step, 2);
    // Only steps with status DONE count, by their index: 0 and 2 are taken, and the failed step 1
    // is left out.
    EXPECT_EQ(state.completed_plan_steps, (std::vector<std::int64_t>{0, 2}));
    // The blocked names come out sorted, whatever order the run gives them in.
    EXPECT_EQ(state.blocked_actions, (std::vector<std::string>{"alpha", "mid", "zeta"}));
    EXPECT_TRUE(state.need_replan);
    // For a planned run the version is the first plan plus its replans, 1 + 1 = 2, and it replaces
    // the value the event method had set.
    EXPECT_EQ(state.plan_version, 2);
    EXPECT_NE(state.updated_at, "before");

    // A later run with no failures does not take the flag back.
    run.execute_failures = 0;
    sync_from_agent_run(state, &run, &ctx);
    EXPECT_TRUE(state.need_replan);
}

TEST(RuntimeState, ADirectTurnSyncsOnlyGoalAndTurnCount) {
    SessionContext ctx{.session_id = "s1"};
    ctx.update_goal("hi");
    ctx.update_goal("again");
    RuntimeState state;
    state.plan_version = 4;
    state.on_run_finished();
    // A fixed stamp replaces the one on_run_finished() may have set, so that any touch by the sync
    // would show.
    const std::string stamp = state.updated_at = "2026-03-17T14:05:09";
    // A null run stands for a turn without an agent run: the goal and the turn count come from the
    // context, and the plan fields keep their values.
    sync_from_agent_run(state, nullptr, &ctx);
    EXPECT_EQ(state.current_goal_text, "hi");
    EXPECT_EQ(state.turn_count, 2);
    EXPECT_EQ(state.plan_version, 4);
    EXPECT_EQ(state.updated_at, stamp);
}

}  // namespace
}  // namespace tovalin::agent
