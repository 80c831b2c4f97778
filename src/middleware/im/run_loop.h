#pragma once
// An event loop on a thread of its own for long work handed out by another loop: the gateway worker's
// agent runs go here, so that a run that takes long, or blocks its thread (a tool call that waits),
// never holds up the loop that must answer pings, deliver answers and, at quitting, stop the gateway
// within its bound.
//
// run() and stop() are called on one loop, the caller's; the work runs on this loop and the caller
// resumes on its own. A stop cancels the work that runs, wakes every caller still waiting (they get
// nothing) and gives the thread a bounded time to end.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

namespace tovalin::im {

class RunLoop {
public:
    explicit RunLoop(std::string thread_name);
    // Stops the loop and joins the thread; a thread that is still busy after a stop that timed out, or
    // the thread itself dropping the last owner, is left to end by itself.
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs `work` on this loop. Answers its text, or none when a stop came first (the work was
    // cancelled or never started); an error of the work reaches the caller.
    boost::asio::awaitable<std::optional<std::string>> run(std::function<boost::asio::awaitable<std::string>()> work);

    // Cancels the work handed to this loop and not yet ended: its caller is woken at once and gets none,
    // whether the work has begun or still waits for its turn (then it never begins), and whether or not
    // its thread is free to see the cancel now (a run that blocks its thread meets it once free). The
    // loop goes on taking work.
    void cancel_running();

    // Cancels the work on this loop, wakes the callers still waiting and waits at most `bound` for the
    // thread to end; true when it ended. Later runs answer none at once.
    boost::asio::awaitable<bool> stop(std::chrono::milliseconds bound);
    bool stopped() const { return stopped_; }

    struct State;
    struct Wait;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::set<std::shared_ptr<Wait>> waiting_;  // the callers' side; touched on the caller's loop only
    bool stopped_ = false;
    bool abandoned_ = false;  // a stop timed out with the thread still busy
};

}  // namespace tovalin::im
