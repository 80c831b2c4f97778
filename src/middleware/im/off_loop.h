#pragma once
// Blocking work (a receiver's or a bridge's stop, which joins threads) run where it cannot hold an event
// loop: on a thread of its own, awaited by the calling coroutine while its loop goes on serving others.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace tovalin::im {

// Runs `work` on a new thread and resumes the awaiting coroutine on its executor once the work has ended.
// An exception of the work reaches the awaiting coroutine.
boost::asio::awaitable<void> run_off_loop(std::function<void()> work);

}  // namespace tovalin::im
