#include "gui/widgets/frame_wait.h"

#include <QObject>
#include <QQuickWindow>

namespace tovalin::gui {

FrameWait::FrameWait(QObject* owner, std::function<bool()> pending, std::function<void()> ready)
    : owner_(owner), pending_(std::move(pending)), ready_(std::move(ready)) {
    cap_.setSingleShot(true);
    cap_.setInterval(100);
    QObject::connect(&cap_, &QTimer::timeout, owner_, [this]() { frame_drawn(); });
}

FrameWait::~FrameWait() { QObject::disconnect(frame_watch_); }

void FrameWait::hold(QQuickWindow* window) {
    if (holding_ || !window || !window->isExposed()) return;
    holding_ = true;
    // From the render thread, where the window has one: queued to the owner's thread.
    frame_watch_ = QObject::connect(window, &QQuickWindow::frameSwapped, owner_, [this]() { frame_drawn(); });
    cap_.start();
}

void FrameWait::frame_drawn() {
    QObject::disconnect(frame_watch_);
    cap_.stop();
    holding_ = false;
    if (posted_ || !pending_()) return;
    // Not in the frame's own turn. Queued on the owner: dropped if it goes first.
    posted_ = true;
    QMetaObject::invokeMethod(
        owner_,
        [this]() {
            posted_ = false;
            ready_();
        },
        Qt::QueuedConnection);
}

}  // namespace tovalin::gui
