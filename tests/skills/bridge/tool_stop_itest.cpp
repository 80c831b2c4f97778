// Stopping a skill's tool batch at random moments while its file tools list, read, grep and write:
// the program goes on, the stop ends the batch, and the next batch works.
#include <filesystem>
#include <random>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "builtin/tools/tool_worker_pool.h"
#include "core/skill/tool_bridge.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/run_async.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs the same four-call tool batch through a ToolBridge again and again, each time stopped by a
// timer after a random delay of under 20 ms, then once more without a stop. SetUp fills the run
// folder with enough text to keep the search busy, and run_stopped gives each stopped batch its
// own io_context, signal and bridge. The run folder and policy_ are shared by the batches of the
// test, so what a stopped batch leaves on disk is there for the next one.
class ToolStopTest : public test_support::SandboxHome {
protected:
    void SetUp() override {
        SandboxHome::SetUp();
        run_ = home() / "ws" / "run1";
        const std::string line = std::string(70, 'a') + " filler line\n";
        std::string body;
        for (int i = 0; i < 2000; ++i) body += line;
        // Each line is 83 bytes, so a file holds 166,000 bytes and the 100 files about 16.6 MB for
        // grep to go through.
        for (int d = 0; d < 10; ++d)
            for (int f = 0; f < 10; ++f) test::write_file(run_ / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), body);
    }
    SkillConfig config() const {
        return SkillConfig{.skills_dir = home() / "skills", .builtin_skills_dir = home() / "builtin",
                           .workspace_dir = home() / "ws", .db_path = home() / "db.sqlite"};
    }
    static Skill skill() {
        Skill s;
        s.name = "demo";
        s.description = "Demo.";
        s.content = "x";
        s.execution_mode = ExecutionMode::PLAYBOOK;
        return Skill::create(std::move(s));
    }
    // The grep pattern occurs in none of the generated files, so no early match can shorten the
    // search. The write needs overwrite, because an earlier batch may already have created
    // out/result.txt.
    static ordered_json batch() {
        auto call = [](const char* name, ordered_json args) { return ordered_json{{"name", name}, {"arguments", std::move(args)}}; };
        return ordered_json::array({call("list_dir", {{"path", "."}, {"max_depth", 3}}),
                                    call("read_file", {{"path", "d1/f1.txt"}, {"start_line", 5}, {"end_line", 20}}),
                                    call("grep", {{"pattern", "never-there"}, {"dir_path", "."}}),
                                    call("file_create", {{"path", "out/result.txt"}, {"content", "done"}, {"overwrite", true}})});
    }

    // Runs one batch and stops it after `delay`; answers whether it ended by the stop.
    bool run_stopped(std::chrono::microseconds delay) {
        // The handler and the timer capture locals by reference. That holds because run() returns
        // only once both the batch and the timer have finished.
        asio::io_context io;
        asio::cancellation_signal stop;
        ToolBridge bridge(config(), policy_);
        bool done = false, aborted = false;
        asio::co_spawn(io, bridge.execute(skill(), batch(), run_, "s", {}),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) {
                           done = true;
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& error) {
                               // Only an abort counts as stopped. A normal end or another
                               // exception leaves the flag false.
                               aborted = error.code() == asio::error::operation_aborted;
                           } catch (...) {
                           }
                       }));
        asio::steady_timer timer(io, delay);
        // A coroutine started with co_spawn reacts by default to terminal cancellation only, so a
        // weaker type would be ignored.
        timer.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
        io.run();
        EXPECT_TRUE(done);
        return aborted;
    }

    fs::path run_;
    PolicyManager policy_;
};

TEST_F(ToolStopTest, RandomStopsNeverEndTheProgramAndTheNextBatchWorks) {
    // The fixed seed repeats the delays from run to run, though where each stop lands still
    // depends on the machine.
    std::mt19937 random(11);
    int stopped = 0;
    for (int i = 0; i < 200; ++i) stopped += run_stopped(std::chrono::microseconds(random() % 20000)) ? 1 : 0;
    // If no batch ended by the stop, the loop would have tested nothing.
    EXPECT_GT(stopped, 0);
    ToolBridge bridge(config(), policy_);
    const auto [outcome, _] = test::run_async(bridge.execute(skill(), batch(), run_, "s", {}));
    EXPECT_TRUE(outcome.success) << outcome.error.value_or("");
    EXPECT_EQ(test::read_file(run_ / "out" / "result.txt"), "done");
    stop_tool_workers();
}

}  // namespace
}  // namespace tovalin::skill
