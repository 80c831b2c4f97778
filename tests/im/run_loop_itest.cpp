// The loop of its own that the gateway worker's agent runs go to: work answers on the caller's loop,
// a stop cancels what runs and wakes whoever waits, and a run that holds its thread past the stop's
// bound is left to end by itself.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "middleware/im/run_loop.h"
#include "support/loop_thread.h"
#include "support/poll_until.h"

namespace tovalin::im {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether a thread of this process has the name.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) return true;
    }
    return false;
}

// Waits until cancelled (a model call that takes long); answers "cancelled" then.
asio::awaitable<std::string> wait_for_cancel(std::atomic<int>* started) {
    ++*started;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return "cancelled";
}

TEST(RunLoop, WorkRunsOnItsOwnThreadAndItsOutcomeReachesTheCaller) {
    test::LoopThread caller;
    RunLoop loop("test-run-loop");
    const auto caller_thread = caller.call([] { return std::this_thread::get_id(); });
    std::thread::id ran_on;
    const auto answer = caller.run(loop.run([&]() -> asio::awaitable<std::string> {
        ran_on = std::this_thread::get_id();
        co_return "answer";
    }));
    EXPECT_EQ(answer, std::optional<std::string>("answer"));
    EXPECT_NE(ran_on, caller_thread);
    EXPECT_THROW(caller.run(loop.run([]() -> asio::awaitable<std::string> {
                     throw std::runtime_error("the run failed");
                     co_return "";
                 })),
                 std::runtime_error);
    EXPECT_TRUE(caller.run(loop.stop(5s)));
}

TEST(RunLoop, AStopCancelsTheRunWakesItsCallerAndRefusesLaterWork) {
    test::LoopThread caller;
    RunLoop loop("test-run-loop");
    std::atomic<int> started{0};
    auto waiting = caller.call([&] {
        auto result = std::make_shared<std::promise<std::optional<std::string>>>();
        asio::co_spawn(caller.executor(), loop.run([&] { return wait_for_cancel(&started); }),
                       [result](std::exception_ptr, std::optional<std::string> answer) { result->set_value(answer); });
        return result->get_future();
    });
    ASSERT_TRUE(test::poll_until([&] { return started == 1; }));
    EXPECT_TRUE(caller.run(loop.stop(5s)));  // the thread ended within the bound
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(caller.run(loop.run([&] { return wait_for_cancel(&started); })));
    EXPECT_EQ(started, 1);
}

// A cancel lets its caller go at once, whether the run has begun and holds its thread (a call that
// blocks) or still waits for its turn behind it: the waiting one never begins, the held one ends once
// free, and the loop takes the next work.
TEST(RunLoop, ACancelLetsItsCallersGoAtOnceAndAWaitingRunNeverBegins) {
    test::LoopThread caller;
    RunLoop loop("test-cancel-loop");
    std::promise<void> gate;
    std::atomic<int> started{0};
    std::atomic<bool> held_ended{false};
    std::atomic<bool> behind_began{false};
    struct Waiting {
        std::future<std::optional<std::string>> held;
        std::future<std::optional<std::string>> behind;
    };
    auto spawn = [&](std::function<asio::awaitable<std::string>()> work) {
        auto result = std::make_shared<std::promise<std::optional<std::string>>>();
        asio::co_spawn(caller.executor(), loop.run(std::move(work)),
                       [result](std::exception_ptr, std::optional<std::string> answer) { result->set_value(answer); });
        return result->get_future();
    };
    auto waiting = caller.call([&] {
        Waiting w;
        w.held = spawn([&, opened = gate.get_future().share()]() -> asio::awaitable<std::string> {
            ++started;
            opened.wait();
            held_ended = true;
            co_return "late";
        });
        w.behind = spawn([&]() -> asio::awaitable<std::string> {
            behind_began = true;
            co_return "behind";
        });
        return w;
    });
    ASSERT_TRUE(test::poll_until([&] { return started == 1; }));
    caller.call([&] { loop.cancel_running(); });
    ASSERT_EQ(waiting.held.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(waiting.behind.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.held.get());
    EXPECT_FALSE(waiting.behind.get());
    EXPECT_FALSE(held_ended);

    gate.set_value();
    EXPECT_EQ(caller.run(loop.run([]() -> asio::awaitable<std::string> { co_return "next"; })),
              std::optional<std::string>("next"));
    EXPECT_TRUE(held_ended);
    EXPECT_FALSE(behind_began);

    // A run that waits on its loop is cancelled inside its own handling and its caller gets none.
    auto cancelled = caller.call([&] { return spawn([&] { return wait_for_cancel(&started); }); });
    ASSERT_TRUE(test::poll_until([&] { return started == 2; }));
    caller.call([&] { loop.cancel_running(); });
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(cancelled.get());
    EXPECT_TRUE(caller.run(loop.stop(5s)));
}

TEST(RunLoop, ARunThatHoldsItsThreadIsLeftBehindAndEndsOnceFree) {
    test::LoopThread caller;
    std::promise<void> gate;
    std::atomic<bool> ended{false};
    {
        RunLoop loop("test-held-loop");
        std::atomic<int> started{0};
        auto waiting = caller.call([&] {
            auto result = std::make_shared<std::promise<std::optional<std::string>>>();
            asio::co_spawn(caller.executor(), loop.run([&, opened = gate.get_future().share()]() -> asio::awaitable<std::string> {
                               ++started;
                               opened.wait();  // a call that blocks
                               ended = true;
                               co_return "late";
                           }),
                           [result](std::exception_ptr, std::optional<std::string> answer) { result->set_value(answer); });
            return result->get_future();
        });
        ASSERT_TRUE(test::poll_until([&] { return started == 1; }));
        EXPECT_FALSE(caller.run(loop.stop(50ms)));
        // The caller is not kept waiting for the held thread.
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiting.get());
    }  // the loop's owner goes while its thread is still held
    EXPECT_TRUE(thread_named("test-held-loop"));
    gate.set_value();
    EXPECT_TRUE(test::poll_until([&] { return ended.load() && !thread_named("test-held-loop"); }));
}

}  // namespace
}  // namespace tovalin::im
