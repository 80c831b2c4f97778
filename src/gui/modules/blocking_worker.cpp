/*
 * Runs posted jobs one at a time on a thread started by the first post, and keeps workers whose
 * owner has gone until their jobs are done. Each worker's mutex guards its queue, while a separate
 * global one guards the retired list. The pending count covers queued and running jobs, and
 * retire_worker reads it to choose workers it can join without waiting for a job.
 */
#include "gui/modules/blocking_worker.h"

#include <exception>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "utils/logger.h"

namespace tovalin::gui {

BlockingWorker::BlockingWorker(std::string name) : name_(std::move(name)) {}

BlockingWorker::~BlockingWorker() {
    {
        // Setting the flag under the lock keeps run() from missing the wake-up between testing its
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BlockingWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        ++pending_;
        if (!started_) {
            started_ = true;
            thread_ = std::thread([this] { run(); });
        }
    }
    wake_.notify_one();
}

void BlockingWorker::run() {
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Reached with an empty queue only when stopping, so jobs still queued run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            get_logger("gui.blocking_worker")->error("[{}] Job failed: {}", name_, e.what());
        }
        // Lowered only after the job has ended, even by a logged exception, so zero means nothing
        // is running.
        --pending_;
    }
}

namespace {

std::mutex g_retired_mutex;
std::vector<std::unique_ptr<BlockingWorker>> g_retired;

}  // namespace

void retire_worker(std::unique_ptr<BlockingWorker> worker) {
    std::vector<std::unique_ptr<BlockingWorker>> idle;  // joined outside the lock; their threads only wait
    {
        std::lock_guard lock(g_retired_mutex);
        if (worker) g_retired.push_back(std::move(worker));
        for (auto it = g_retired.begin(); it != g_retired.end();) {
            if ((*it)->pending() == 0) {
                idle.push_back(std::move(*it));
                it = g_retired.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void join_retired_workers() {
    std::vector<std::unique_ptr<BlockingWorker>> all;
    {
        std::lock_guard lock(g_retired_mutex);
        // Swapping the list out lets the joins happen without holding the global lock.
        all.swap(g_retired);
    }
    all.clear();
}

std::size_t retired_workers() {
    std::lock_guard lock(g_retired_mutex);
    return g_retired.size();
}

}  // namespace tovalin::gui
