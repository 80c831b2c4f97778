// The worker pool's answer to a caller that stops waiting: at once, without the pool work ever
// receiving the caller's cancellation slot, and with the work told to give up.
#include "builtin/tools/tool_worker_pool.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;

struct Ending {
    bool done = false;
    bool aborted = false;
    std::string answer;
};

// Runs `work` through the pool from a coroutine that is cancelled `cancel_after` polls of the loop
// later (counted once `ready` is true).
Ending run_and_cancel(std::function<std::string()> work, int cancel_after, const std::atomic<bool>* ready = nullptr) {
    asio::io_context io;
    asio::cancellation_signal stop;
    Ending ending;
    auto caller = [](std::function<std::string()> w) -> asio::awaitable<std::string> {
        co_return co_await run_in_worker(std::move(w));
    };
    asio::co_spawn(io, caller(std::move(work)),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, std::string answer) {
                       ending.done = true;
                       ending.answer = std::move(answer);
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const boost::system::system_error& error) {
                           ending.aborted = error.code() == asio::error::operation_aborted;
                           ending.answer = error.what();
                       } catch (const std::exception& error) {
                           ending.answer = std::string("other: ") + error.what();
                       }
                   }));
    std::function<void(int)> later = [&](int n) {
        if (ready && !*ready) {
            asio::post(io, [&, n] { later(n); });
            return;
        }
        if (n == 0) {
            stop.emit(asio::cancellation_type::terminal);
            return;
        }
        asio::post(io, [&, n] { later(n - 1); });
    };
    later(cancel_after);
    io.run();
    return ending;
}

TEST(ToolWorkerPool, AStopAnswersTheCallerAtOnceAndTheWorkGivesUp) {
    std::atomic<bool> started{false}, gave_up{false};
    const Ending ending = run_and_cancel(
        [&] {
            started = true;
            while (!tool_work_stopped()) {
            }
            gave_up = true;
            return std::string("late");
        },
        0, &started);
    EXPECT_TRUE(ending.done);
    EXPECT_TRUE(ending.aborted) << ending.answer;
    stop_tool_workers();  // returns only because the work saw the stop
    EXPECT_TRUE(gave_up);
}

TEST(ToolWorkerPool, AHelperThreadOfTheWorkSeesItsStop) {
    // The work hands its stop to a thread of its own; that thread gives up when the caller stops
    // waiting, while a thread the stop was not lent to never sees it.
    std::atomic<bool> started{false}, helper_gave_up{false}, stranger_saw{false};
    const Ending ending = run_and_cancel(
        [&] {
            const ToolWorkStopShare share;
            std::thread helper([&, share] {
                const ToolWorkStopShare::Scope scope(share);
                started = true;
                while (!tool_work_stopped()) {
                }
                helper_gave_up = true;
            });
            std::thread stranger([&] { stranger_saw = tool_work_stopped(); });
            stranger.join();
            helper.join();
            return std::string("late");
        },
        0, &started);
    EXPECT_TRUE(ending.aborted) << ending.answer;
    stop_tool_workers();
    EXPECT_TRUE(helper_gave_up);
    EXPECT_FALSE(stranger_saw);
}

TEST(ToolWorkerPool, StopsAtAnyMomentNeverEndTheProgram) {
    // Before the work starts, while it runs and after it ended: each one answers once, and a late
    // answer is dropped.
    std::mt19937 random(7);
    int aborted = 0, answered = 0;
    for (int i = 0; i < 300; ++i) {
        const Ending ending = run_and_cancel([] { return std::string(1000, 'x'); }, static_cast<int>(random() % 6));
        ASSERT_TRUE(ending.done);
        if (ending.aborted) ++aborted;
        else if (ending.answer.size() == 1000) ++answered;
    }
    EXPECT_EQ(aborted + answered, 300);
    EXPECT_GT(aborted, 0);
    stop_tool_workers();
}

TEST(ToolWorkerPool, WorkErrorsReachTheCaller) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, run_in_worker([]() -> std::string { throw std::runtime_error("disk gone"); }), asio::use_future);
    io.run();
    EXPECT_THROW(fut.get(), std::runtime_error);
    stop_tool_workers();
}

}  // namespace
}  // namespace tovalin::skill
