#pragma once
// Holds a view's next change back until its window has drawn the last one, so that changes which
// come faster than frames are taken once a frame, each in a turn of its own: a frame and a new
// layout in one turn passed a frame's time, and input waited for both.
//
//   FrameWait wait_{this, [this] { return pending_ != nullptr; }, [this] { show_pending(); }};
//   ... after showing a change:   wait_.hold(window());
//   ... before showing the next:  if (wait_.holding()) return;   // `ready` comes after the frame

#include <functional>

#include <QMetaObject>
#include <QTimer>

class QObject;
class QQuickWindow;

namespace tovalin::gui {

class FrameWait {
public:
    // `owner` (which holds this) runs `ready` on its thread, once the frame is drawn and `pending`
    // says a change waits; `ready` runs in a later turn, once however often the frame ends a hold.
    FrameWait(QObject* owner, std::function<bool()> pending, std::function<void()> ready);
    ~FrameWait();
    FrameWait(const FrameWait&) = delete;
    FrameWait& operator=(const FrameWait&) = delete;

    // After a change shown in `window`: held until the window's next frame, or, should none come
    // (hidden meanwhile, or nothing of the change to draw), for a moment. A window that is not shown
    // holds nothing back; a hold under way is kept as it is.
    void hold(QQuickWindow* window);
    bool holding() const { return holding_; }

private:
    void frame_drawn();

    QObject* owner_;
    std::function<bool()> pending_;
    std::function<void()> ready_;
    bool holding_ = false;
    bool posted_ = false;
    QMetaObject::Connection frame_watch_;
    QTimer cap_;
};

}  // namespace tovalin::gui
