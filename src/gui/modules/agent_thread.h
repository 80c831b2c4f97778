#pragma once
// The "agent" thread: one event loop on which the window's replies, skill runs and other slow work
// (model calls, store calls that can be long) run, so that the GUI thread never waits for them.
// Results come back to the GUI thread through queued calls with a view-model as context object.

#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace tovalin::gui {

class AgentThread {
public:
    AgentThread();
    // Stops the loop and joins the thread: no reply outlives the window.
    ~AgentThread();
    AgentThread(const AgentThread&) = delete;
    AgentThread& operator=(const AgentThread&) = delete;

    boost::asio::any_io_executor executor() const;
    // Runs `fn` on the loop.
    void post(std::function<void()> fn) const;
    bool running_in_this_thread() const;

    // Stops and joins (idempotent).
    void stop();

private:
    std::unique_ptr<boost::asio::io_context> io_;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace tovalin::gui
