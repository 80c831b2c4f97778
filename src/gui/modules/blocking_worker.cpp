#include "gui/modules/blocking_worker.h"

#include <exception>

#include <pthread.h>

#include "utils/logger.h"

namespace tovalin::gui {

BlockingWorker::BlockingWorker(std::string name) : name_(std::move(name)) {}

BlockingWorker::~BlockingWorker() {
    {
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
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            get_logger("gui.blocking_worker")->error("[{}] Job failed: {}", name_, e.what());
        }
        --pending_;
    }
}

}  // namespace tovalin::gui
