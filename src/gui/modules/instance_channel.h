#pragma once
// The running program's door for a second start of the same home. The instance lock decides which
// start runs; this channel only lets the one that lost ask the running window to come to the front, so
// that a user who clicks the icon again sees the window they already have.
//
// The door is a local socket beside the lock, in the per-user data folder (made for its owner only),
// and the socket itself is created for the owner only: no other user can reach it. It understands one
// request, "raise", answered "ok"; anything else is dropped unread past a few bytes.

#include <chrono>
#include <filesystem>
#include <functional>

#include <QObject>

class QLocalServer;
class QWindow;

namespace tovalin::gui {

class InstanceChannel : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kAskTimeout{10000};

    explicit InstanceChannel(QObject* parent = nullptr);
    ~InstanceChannel() override;

    // Listens at `socket_path`, replacing the socket a run that ended left behind (the caller holds
    // the instance lock, so no live program owns it). False, with a warning logged, when it cannot
    // listen (a path too long for a socket, for one): the program runs on without the door.
    bool listen(const std::filesystem::path& socket_path);

    // Called on the GUI thread for each raise request, before it is answered.
    std::function<void()> on_raise;

    // The second start's side: asks the program listening at `socket_path` to raise its window and
    // waits for its answer. A program still starting (its door not yet open, or its event loop not
    // yet running) is asked again until `timeout` has passed. True when it answered.
    static bool ask_to_raise(const std::filesystem::path& socket_path,
                             std::chrono::milliseconds timeout = kAskTimeout);

private:
    void serve_pending();
    QLocalServer* server_ = nullptr;
};

// Brings `window` to the front as it was: shown, out of the task bar when minimised (a maximised
// window stays maximised), raised and asked for the focus (the window manager may only flash it).
void bring_to_front(QWindow& window);

}  // namespace tovalin::gui
