#include "gui/modules/termination_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

#include "utils/logger.h"

namespace tovalin::gui {

namespace {

// The pipe lives as long as the process: a signal that arrives while an owner goes still finds an
// open descriptor to write to.
int g_pipe[2] = {-1, -1};

void on_sigterm(int) {
    const int saved = errno;
    const char byte = 1;
    // Non-blocking: a full pipe already holds a wake-up, so losing this byte loses nothing.
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignal::TerminationSignal(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        get_logger("gui.app")->warn("[App] SIGTERM cannot run the exit sequence: no pipe ({})", errno);
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    // A signal an earlier owner never read belongs to that owner.
    char stale[64];
    while (::read(g_pipe[0], stale, sizeof stale) > 0) {
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this]() {
        char buffer[64];
        while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
        }
        get_logger("gui.app")->info("[App] SIGTERM received, exiting");
        if (on_signal_) on_signal_();
    });
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignal::~TerminationSignal() {
    if (!notifier_) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tovalin::gui
