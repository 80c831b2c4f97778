#include "middleware/im/run_loop.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::im {

namespace asio = boost::asio;

// Handlers queued on the loop refer to the state by plain pointer: the thread owns it while it runs, so
// what is left in the queue when the loop is destroyed does not keep the state (and its loop) alive.
struct RunLoop::State {
    struct Job {
        asio::any_io_executor caller;
        std::weak_ptr<Wait> wait;
        asio::cancellation_signal cancel;
        bool started = false;  // its coroutine runs: a cancel now reaches it inside its own handling
        // Set by the caller's cancel_running, read on the loop: a job cancelled before its turn never begins.
        std::atomic<bool> cancelled{false};
    };
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::shared_ptr<Job>> running;  // on the loop's thread only
    std::atomic<bool> stopping{false};
    std::mutex mutex;  // ended, on_end, caller_gone; held while an outcome is posted to a caller
    bool ended = false;
    std::function<void()> on_end;
    // A stop gave up waiting for the thread: the callers' loops may be gone, nothing is posted to them.
    bool caller_gone = false;

    void deliver(const Job& job, std::exception_ptr error, std::optional<std::string> text);
};

// The caller's side of one run: lives on the caller's loop only (its timer belongs there), so the
// loop's side holds it weakly and hands it the outcome by a post.
struct RunLoop::Wait {
    explicit Wait(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled once the work has ended, or by the stop
    bool ended = false;
    std::optional<std::string> result;
    std::exception_ptr error;
    std::shared_ptr<State::Job> job;
};

void RunLoop::State::deliver(const Job& job, std::exception_ptr error, std::optional<std::string> text) {
    std::lock_guard lock(mutex);
    if (caller_gone) return;
    auto wait = job.wait.lock();
    if (!wait) return;
    asio::post(job.caller, [wait, error, text = std::move(text)]() mutable {
        wait->ended = true;
        wait->error = error;
        wait->result = std::move(text);
        wait->done.cancel();
    });
}

RunLoop::RunLoop(std::string thread_name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = std::move(thread_name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        state->io.run();
        std::lock_guard lock(state->mutex);
        state->ended = true;
        if (state->on_end) state->on_end();
    });
}

RunLoop::~RunLoop() {
    if (!thread_.joinable()) return;
    state_->stopping = true;
    state_->guard.reset();
    // A thread whose stop timed out may still be inside its work, and the last owner may be the thread
    // itself: left to run out of work, so that what its work holds goes with it.
    if (abandoned_ || thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    state_->io.stop();
    thread_.join();
}

asio::awaitable<std::optional<std::string>> RunLoop::run(std::function<asio::awaitable<std::string>()> work) {
    if (stopped_) co_return std::nullopt;
    const auto caller = co_await asio::this_coro::executor;
    auto wait = std::make_shared<Wait>(caller);
    waiting_.insert(wait);
    auto job = std::make_shared<State::Job>();
    job->caller = caller;
    job->wait = wait;
    wait->job = job;
    State* state = state_.get();
    asio::post(state->io, [state, job, work = std::move(work)]() mutable {
        if (state->stopping || job->cancelled) {
            state->deliver(*job, nullptr, std::nullopt);
            return;
        }
        state->running.push_back(job);
        auto ended = [state, job](std::exception_ptr error, std::string text) {
            std::erase(state->running, job);
            if (error) state->deliver(*job, error, std::nullopt);
            else state->deliver(*job, nullptr, std::move(text));
        };
        asio::co_spawn(state->io,
                       [work = std::move(work), job]() -> asio::awaitable<std::string> {
                           job->started = true;
                           co_return co_await work();
                       },
                       asio::bind_cancellation_slot(job->cancel.slot(), std::move(ended)));
    });
    if (!wait->ended && !stopped_ && !job->cancelled) {
        boost::system::error_code ec;
        co_await wait->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    waiting_.erase(wait);
    if (!wait->ended || job->cancelled) co_return std::nullopt;
    if (wait->error) {
        // A run cancelled by the stop ends with nothing to say.
        try {
            std::rethrow_exception(wait->error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted && stopped_) co_return std::nullopt;
            throw;
        }
    }
    co_return std::move(wait->result);
}

void RunLoop::cancel_running() {
    if (stopped_ || !thread_.joinable()) return;
    // The caller is let go here, on its own loop: the loop's thread may be held by the very run that
    // is cancelled. What the cancelled work answers later reaches no one.
    std::vector<std::shared_ptr<State::Job>> jobs;
    for (const auto& wait : std::vector<std::shared_ptr<Wait>>(waiting_.begin(), waiting_.end())) {
        if (wait->ended || !wait->job) continue;
        wait->job->cancelled = true;
        jobs.push_back(wait->job);
        waiting_.erase(wait);
        wait->done.cancel();
    }
    if (jobs.empty()) return;
    State* state = state_.get();
    asio::post(state->io, [state, jobs = std::move(jobs)] {
        // One not yet begun never begins (it sees its flag); one that runs meets the cancel inside its
        // own handling. Emitting before a coroutine's first step would let its error escape.
        for (const auto& job : jobs)
            if (job->started && std::find(state->running.begin(), state->running.end(), job) != state->running.end())
                job->cancel.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<bool> RunLoop::stop(std::chrono::milliseconds bound) {
    if (!thread_.joinable()) co_return true;
    stopped_ = true;
    for (const auto& wait : std::vector<std::shared_ptr<Wait>>(waiting_.begin(), waiting_.end())) wait->done.cancel();
    const auto caller = co_await asio::this_coro::executor;
    auto ended = std::make_shared<asio::steady_timer>(caller, bound);
    State* state = state_.get();
    state->stopping = true;
    bool already;
    {
        std::lock_guard lock(state->mutex);
        already = state->ended;
        if (!already) state->on_end = [caller, ended] { asio::post(caller, [ended] { ended->cancel(); }); };
    }
    asio::post(state->io, [state] {
        for (const auto& job : std::vector<std::shared_ptr<State::Job>>(state->running))
            job->cancel.emit(asio::cancellation_type::terminal);
        // With its work cancelled the loop runs out of work and its thread ends.
        state->guard.reset();
    });
    if (!already) {
        boost::system::error_code ec;
        co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    bool done;
    {
        std::lock_guard lock(state->mutex);
        done = state->ended;
        state->on_end = nullptr;
        if (!done) state->caller_gone = true;
    }
    if (done) {
        thread_.join();
        co_return true;
    }
    // Busy past the bound (a run that blocks its thread): once free it meets the cancel, runs out of
    // work and ends by itself, or ends with the process.
    abandoned_ = true;
    co_return false;
}

}  // namespace tovalin::im
