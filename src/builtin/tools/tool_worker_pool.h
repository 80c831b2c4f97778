#pragma once
// The small thread pool on which the file and search tools do their disk work, so that the caller's
// event loop never waits on a slow disk or a large tree.

#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

// Runs `work` on the tool worker pool and resumes the awaiting coroutine on its own executor with the
// answer (or the exception `work` threw). The pool work never sees the caller's cancellation slot:
// a cancellation answers the caller at once with operation_aborted and asks the work to stop, which
// long work notices between chunks (tool_work_stopped); its late answer is dropped.
boost::asio::awaitable<std::string> run_in_worker(std::function<std::string()> work);

// Inside pool work: whether its caller has stopped waiting for it.
bool tool_work_stopped();

// Thrown by check_tool_work_stopped() to leave stopped work early.
class ToolWorkStopped : public std::runtime_error {
public:
    ToolWorkStopped() : std::runtime_error("stopped") {}
};
void check_tool_work_stopped();

// Lends the stop of the pool work running on the creating thread to a helper thread of that work, so
// the helper's checks see the same stop: made where the work runs, entered on the helper.
class ToolWorkStopShare {
public:
    ToolWorkStopShare();
    // Makes this thread's checks answer to the lent stop until the returned guard ends.
    class Scope {
    public:
        explicit Scope(const ToolWorkStopShare& share);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const void* saved_;
    };

private:
    const void* stop_;
};

// Waits for the running work and joins the workers (the application's shut-down calls it, so no worker
// outlives main). A later call of run_in_worker starts a new pool.
void stop_tool_workers();

}  // namespace tovalin::skill
