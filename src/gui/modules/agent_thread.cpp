/*
 * Runs one io_context on a thread of its own from construction until stop(). A work guard keeps
 * the loop waiting while nothing is queued, and an exception that escapes a handler is logged
 * before the loop is entered again.
 */
#include "gui/modules/agent_thread.h"

#include <pthread.h>

#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "utils/logger.h"

namespace tovalin::gui {

namespace asio = boost::asio;

AgentThread::AgentThread() : io_(std::make_unique<asio::io_context>(1)) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started]() {
        pthread_setname_np(pthread_self(), "agent");
        started.set_value(std::this_thread::get_id());
        auto guard = asio::make_work_guard(*io_);
        for (;;) {
            try {
                io_->run();
                break;
            } catch (const std::exception& e) {
                // A handler that let an error escape: log it and keep the loop alive.
                tovalin::get_logger("gui.agent_thread")->error("[agent] Unhandled error on the agent loop: {}", e.what());
            }
        }
    });
    // Blocks until the new thread has published its id, so running_in_this_thread() has something
    // to compare with as soon as the constructor returns.
    thread_id_ = id.get();
}

AgentThread::~AgentThread() { stop(); }

void AgentThread::stop() {
    // Lets the destructor call stop() again after an explicit stop without joining twice.
    if (!thread_.joinable()) return;
    io_->stop();
    thread_.join();
}

asio::any_io_executor AgentThread::executor() const { return io_->get_executor(); }

void AgentThread::post(std::function<void()> fn) const { asio::post(*io_, std::move(fn)); }

bool AgentThread::running_in_this_thread() const { return std::this_thread::get_id() == thread_id_; }

}  // namespace tovalin::gui
