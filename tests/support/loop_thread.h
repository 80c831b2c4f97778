#pragma once
// An event loop on a thread of its own, standing in for a service's loop (the gateway loop) while the
// test thread drives peers that block. Work runs on the loop through run() and call(); the test thread
// waits for its result.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace tovalin::test {

class LoopThread {
public:
    LoopThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }
    std::thread::id thread_id() const { return thread_.get_id(); }

    // Runs the coroutine on the loop and answers its result (rethrowing its exception).
    template <typename T>
    T run(boost::asio::awaitable<T> work, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
        if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("loop work timed out");
        return future.get();
    }

    // Runs a plain function on the loop and answers its result.
    template <typename F>
    auto call(F fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::move(fn));
        auto future = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        return future.get();
    }

    // Ends the loop (pending work is dropped) and joins the thread.
    void stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        io_.stop();
        thread_.join();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace tovalin::test
