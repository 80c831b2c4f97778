#pragma once
// A first-come-first-served lock for the coroutines of one event loop, shared by the IM platform
// clients, the bridges and the gateway manager.

#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tovalin::im {

class FifoAsyncLock {
public:
    class Guard {
    public:
        explicit Guard(FifoAsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->unlock();
        }

    private:
        FifoAsyncLock* lock_;
    };

    boost::asio::awaitable<Guard> lock();
    bool locked() const { return locked_; }
    std::size_t waiting() const { return waiters_.size(); }

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        bool granted = false;
        bool abandoned = false;
    };
    void unlock();

    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tovalin::im
