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

}  // namespace tovalin::app
