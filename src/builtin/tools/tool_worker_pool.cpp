#include "builtin/tools/tool_worker_pool.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::skill {

namespace asio = boost::asio;

namespace {

asio::thread_pool& worker_pool() {
    // Joined when the program ends (static destruction), so no worker outlives main.
    static asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
    return pool;
}

// The work lives in this coroutine's own frame (a by-value parameter), never in a lambda's captures,
// which would not outlive the first suspension.
asio::awaitable<std::string> do_work(std::function<std::string()> work) { co_return work(); }

}  // namespace

asio::awaitable<std::string> run_in_worker(std::function<std::string()> work) {
    co_return co_await asio::co_spawn(worker_pool(), do_work(std::move(work)), asio::use_awaitable);
}

}  // namespace tovalin::skill
