#pragma once
// Pools of one thread that live as long as the application: their jobs run one at a time in the
// order they were given, and the application waits for them before it goes (they may use its fonts
// and its store). A job's result comes back through a QFutureWatcher, on the watcher's thread.
//
//   static QThreadPool& pool = serial_pool(QStringLiteral("markdown-reader"));
//   run_in(pool, watcher_, [text]() { return read(text); });   // watcher_'s finished() follows

#include <memory>
#include <utility>

#include <QFutureWatcher>
#include <QPromise>
#include <QString>
#include <QThreadPool>

namespace tovalin::gui {

// The pool named `name`, made at its first call.
QThreadPool& serial_pool(const QString& name);

// Runs `work` in `pool`; `watcher` then holds its result.
template <typename T, typename Work>
void run_in(QThreadPool& pool, QFutureWatcher<T>& watcher, Work work) {
    auto promise = std::make_shared<QPromise<T>>();
    watcher.setFuture(promise->future());
    promise->start();
    pool.start([promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
}

}  // namespace tovalin::gui
