#pragma once
// A thread for calls that block (a channel refresh waits up to 30 seconds), so that the GUI thread never
// waits on them. Jobs run one at a time in the order they were posted; results go back to the GUI
// thread with to_gui_thread. The destructor raises stopping(), lets the queued jobs end (each of them is
// bounded) and joins the thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace tovalin::gui {

class BlockingWorker {
public:
    explicit BlockingWorker(std::string name);
    ~BlockingWorker();
    BlockingWorker(const BlockingWorker&) = delete;
    BlockingWorker& operator=(const BlockingWorker&) = delete;

    void post(std::function<void()> job);
    // Set once the owner is going: long waits inside a job end early.
    const std::atomic<bool>& stopping() const { return stopping_; }
    // Jobs posted and not yet ended.
    int pending() const { return pending_.load(); }

private:
    void run();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> pending_{0};
    bool started_ = false;
    std::thread thread_;
};

// Keeps a worker whose owner goes (a settings dialog closed or opened again) while a job still runs, so
// that the owner's thread, the GUI thread, never joins a blocking call. The jobs end as they would have
// (no stop is raised: a channel restart still writes its flag back and refreshes). A kept worker goes at
// a later retire once its jobs have ended, or at join_retired_workers() (the window's shut-down), which
// raises stopping() and joins.
void retire_worker(std::unique_ptr<BlockingWorker> worker);
void join_retired_workers();
// Workers kept by retire_worker and not yet gone.
std::size_t retired_workers();

// Runs `fn(object)` on the GUI thread when the guarded object still exists there.
template <typename T, typename Fn>
void to_gui_thread(QPointer<T> guard, Fn fn) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [guard, fn = std::move(fn)]() mutable { if (guard) fn(*guard); },
        Qt::QueuedConnection);
}

}  // namespace tovalin::gui
