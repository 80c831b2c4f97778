/*
 * Bridges a blocking call to a coroutine: a fresh thread runs the work while the coroutine waits
 * on a timer that never expires, which the thread's last step cancels to wake it.
 */
#include "middleware/im/off_loop.h"

#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::im {

namespace asio = boost::asio;

asio::awaitable<void> run_off_loop(std::function<void()> work) {
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto failure = std::make_shared<std::exception_ptr>();
    std::jthread worker([work = std::move(work), done, failure, executor]() mutable {
        try {
            work();
        } catch (...) {
            *failure = std::current_exception();
        }
        // Posted, so the timer is touched on the caller's executor only; on a single-threaded loop
        // the cancel cannot run before the wait below has begun.
        asio::post(executor, [done] { done->cancel(); });
    });
    // The cancel ends the wait with operation_aborted, taken here as the normal wake-up.
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The worker's last act was to wake us: the join is immediate, and it orders the write of `failure`.
    worker.join();
    if (*failure) std::rethrow_exception(*failure);
}

}  // namespace tovalin::im
