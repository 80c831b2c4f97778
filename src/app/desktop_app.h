#pragma once
// The desktop program's run: the start-up sequence, the window object and its QML window, then the
// event loop. The program's main() is this; the start-up benchmark runs the same code.

#include <functional>

namespace tovalin::app {

struct DesktopHooks {
    // Called on the GUI thread once the window's first frame has been shown.
    std::function<void()> on_first_frame;
};

// Answers the process's exit status.
int run_desktop(int argc, char* argv[], const DesktopHooks& hooks = {});

// The start check of "--self-test": the window's QML and every module it imports load off screen (no
// start-up sequence, no lock, no files of the user's); 0 when they do, else 1 with the errors on
// standard error.
int run_self_test(const char* program);

}  // namespace tovalin::app
