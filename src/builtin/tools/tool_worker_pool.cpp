#include "builtin/tools/tool_worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::skill {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::mutex pool_mutex;
std::shared_ptr<asio::thread_pool> pool;

// Started on first use, and again after a stop.
std::shared_ptr<asio::thread_pool> worker_pool() {
    std::lock_guard lock(pool_mutex);
    if (!pool) pool = std::make_shared<asio::thread_pool>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
    return pool;
}

thread_local const std::atomic<bool>* current_stop = nullptr;

// The waiting caller's completion handler, type-erased; it completes on the handler's own executor.
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::exception_ptr error, std::string answer) = 0;
};

template <typename H>
struct WaiterOf final : Waiter {
    explicit WaiterOf(H h) : handler(std::move(h)) {}
    void complete(std::exception_ptr error, std::string answer) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), error, a = std::move(answer)]() mutable { std::move(h)(error, std::move(a)); });
    }
    H handler;
};

// One piece of pool work and its one answer: whichever of "the work finished" and "the caller
// cancelled" comes first answers the caller; the other finds the waiter gone.
struct Job {
    std::function<std::string()> work;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::unique_ptr<Waiter> waiter;

    void answer(std::exception_ptr error, std::string text) {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(mutex);
            w = std::move(waiter);
        }
        if (w) w->complete(error, std::move(text));
    }
};

}  // namespace

bool tool_work_stopped() { return current_stop && current_stop->load(std::memory_order_relaxed); }

void check_tool_work_stopped() {
    if (tool_work_stopped()) throw ToolWorkStopped();
}

ToolWorkStopShare::ToolWorkStopShare() : stop_(current_stop) {}

ToolWorkStopShare::Scope::Scope(const ToolWorkStopShare& share) : saved_(current_stop) {
    current_stop = static_cast<const std::atomic<bool>*>(share.stop_);
}

ToolWorkStopShare::Scope::~Scope() { current_stop = static_cast<const std::atomic<bool>*>(saved_); }

asio::awaitable<std::string> run_in_worker(std::function<std::string()> work) {
    // The pool stays alive while this call uses it, even if it is stopped meanwhile.
    const auto workers = worker_pool();
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    // A named initiation: g++ 12 mishandles temporaries with destructors inside a co_await expression.
    auto initiation = [job, workers](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        {
            std::lock_guard lock(job->mutex);
            job->waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        }
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Job>(job)](asio::cancellation_type) {
                if (auto j = weak.lock()) {
                    // The caller is answered before the work is told: stopped work answers too, and
                    // that answer must find the waiter gone.
                    j->answer(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), {});
                    j->stop = true;
                }
            });
        }
        asio::post(*workers, [job] {
            std::exception_ptr error;
            std::string text;
            if (!job->stop) {
                current_stop = &job->stop;
                try {
                    text = job->work();
                } catch (...) {
                    error = std::current_exception();
                }
                current_stop = nullptr;
            }
            job->work = nullptr;
            job->answer(error, std::move(text));
        });
    };
    std::string answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::string)>(
        initiation, asio::use_awaitable);
    co_return std::move(answer);  // a whole file read: never copied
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
