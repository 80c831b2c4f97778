#include "builtin/tools/tool_worker_pool.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::skill {

namespace asio = boost::asio;

namespace {

std::mutex pool_mutex;
std::shared_ptr<asio::thread_pool> pool;

// Started on first use, and again after a stop.
std::shared_ptr<asio::thread_pool> worker_pool() {
    std::lock_guard lock(pool_mutex);
    if (!pool) pool = std::make_shared<asio::thread_pool>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
    return pool;
}

// The work lives in this coroutine's own frame (a by-value parameter), never in a lambda's captures,
// which would not outlive the first suspension.
asio::awaitable<std::string> do_work(std::function<std::string()> work) { co_return work(); }

}  // namespace

asio::awaitable<std::string> run_in_worker(std::function<std::string()> work) {
    // The pool stays alive while this call uses it, even if it is stopped meanwhile.
    const auto workers = worker_pool();
    co_return co_await asio::co_spawn(*workers, do_work(std::move(work)), asio::use_awaitable);
}

void stop_tool_workers() {
    std::shared_ptr<asio::thread_pool> stopping;
    {
        std::lock_guard lock(pool_mutex);
        stopping = std::move(pool);
    }
    if (stopping) stopping->join();  // lets running work finish, then joins every worker
}

}  // namespace tovalin::skill
