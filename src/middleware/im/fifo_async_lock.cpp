/*
 * Passes one lock between coroutines in arrival order: a waiter sleeps on its own timer until the
 * holder's Guard is destroyed and unlock() wakes the oldest one not abandoned.
 */
#include "middleware/im/fifo_async_lock.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tovalin::im {

namespace asio = boost::asio;

asio::awaitable<FifoAsyncLock::Guard> FifoAsyncLock::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    // Never expires by itself, so only a cancel ends the wait.
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A grant also ends the wait with operation_aborted, so the flag, not ec, tells it from an
    // outside cancellation.
    if (!waiter->granted) {
        // Cancelled from outside: give up the place in the queue.
        waiter->abandoned = true;
        throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
    }
    co_return Guard(this);
}

void FifoAsyncLock::unlock() {
    while (!waiters_.empty()) {
        auto next = waiters_.front();
        waiters_.pop_front();
        // An abandoned waiter stays queued, and counted by waiting(), until a release reaches it
        // here.
        if (next->abandoned) continue;
        next->granted = true;
        next->timer.cancel();
        return;  // ownership passes on; the lock stays taken
    }
    locked_ = false;
}

}  // namespace tovalin::im
