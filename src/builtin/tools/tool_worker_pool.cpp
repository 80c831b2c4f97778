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

}  // namespace

asio::awaitable<std::string> run_in_worker(std::function<std::string()> work) {
    co_return co_await asio::co_spawn(
        worker_pool(), [work = std::move(work)]() -> asio::awaitable<std::string> { co_return work(); },
        asio::use_awaitable);
}

}  // namespace tovalin::skill
