#pragma once
// SIGTERM (sent at logout, by a service manager or `kill`) runs the window's own exit sequence instead
// of ending the process where it stands. The handler only writes one byte to a pipe, which is all a
// signal handler may safely do; a socket notifier on the pipe's other end calls back on the GUI thread.
//
// One instance at a time owns the signal; its end gives SIGTERM its default action back.

#include <functional>

#include <QObject>

class QSocketNotifier;

namespace tovalin::gui {

class TerminationSignal : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignal(std::function<void()> on_signal, QObject* parent = nullptr);
    ~TerminationSignal() override;
    // Whether the handler is in place (a pipe could be made).
    bool installed() const { return notifier_ != nullptr; }

private:
    std::function<void()> on_signal_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tovalin::gui
