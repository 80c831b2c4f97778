#pragma once
// Small pieces the client tests share: a pause that only records, and a bounded wait on the loop.

#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "weixin_sdk/retry.h"

namespace tovalin::test {

// A pause that returns at once and notes how long it was asked to be.
inline weixin::AsyncSleep recording_sleep(std::vector<double>& pauses) {
    return [&pauses](double seconds) -> boost::asio::awaitable<void> {
        pauses.push_back(seconds);
        co_return;
    };
}

// Lets the loop run until `done()` holds (bounded by `limit`); answers whether it did.
inline boost::asio::awaitable<bool> wait_until(std::function<bool()> done,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace tovalin::test
